/* The host boundary of the thinning plug-in.
 *
 * The shared library exports one C function, filter_plugin_lookup. A host
 * asks it for an operation by type and member name and receives a plain C
 * function pointer, or NULL for an unknown pair (names are exact and
 * case-sensitive). No C++ exception ever crosses this boundary: every
 * operation answers a failure with its failure result (0 or false).
 *
 * Settings travel as marshalled trees (see README, "Wire format"): byte
 * buffers whose memory locations are decimal text of intptr_t values.
 * Buffers the plug-in hands out (trees, an output pixel buffer) belong to the
 * host, which gives them back with FilterSpace.Allocator's ReleaseArray.
 */
#ifndef THINNING_FILTER_PLUGIN_H
#define THINNING_FILTER_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#define THINNING_CHAR16 char16_t
#else
#include <stdbool.h>
#define THINNING_CHAR16 uint_least16_t
#endif

/* Type names. */
#define kThinningImageFilterType "FilterSpace.ImageFilter"
#define kThinningAllocatorType "FilterSpace.Allocator"

/* Member names of FilterSpace.ImageFilter; each value equals its name. */
#define kGetAPIVersion "GetAPIVersion"
#define kGetFilterName "GetFilterName"
#define kGetFilterGroupName "GetFilterGroupName"
#define kGetFilterVersion "GetFilterVersion"
#define kCanLocalize "CanLocalize"
#define kGetSupportedFormats "GetSupportedFormats"
#define kCreateFilterSettings "CreateFilterSettings"
#define kExecuteFilter "ExecuteFilter"
#define kFilterCore "FilterCore"
/* Member name of FilterSpace.Allocator. */
#define kReleaseArray "ReleaseArray"

/* Returns 1020000, the host-interface version implemented. */
typedef int32_t (*thinning_get_api_version_fn)(void);
/* Return static NUL-terminated UTF-16 texts: the filter's name and its group's name. */
typedef const THINNING_CHAR16* (*thinning_get_filter_name_fn)(void);
typedef const THINNING_CHAR16* (*thinning_get_filter_group_name_fn)(void);
/* Returns 1000000, the filter's own version. */
typedef int32_t (*thinning_get_filter_version_fn)(void);
/* Returns true. */
typedef bool (*thinning_can_localize_fn)(void);
/* Returns the location of a new marshalled tree describing the one input
 * and one output image the filter takes (1 channel, 1 bit per pixel), or 0
 * if it could not be made. Release it with ReleaseArray. */
typedef intptr_t (*thinning_get_supported_formats_fn)(void);
/* Completes the host's settings tree (read only, never kept): adds the output
 * image descriptor and "FilteringIterationsLimit", after the settings dialog
 * unless silent. Returns the location of a new marshalled tree, or 0 for a
 * null or undecodable tree, a cancelled dialog, or any other failure. */
typedef intptr_t (*thinning_create_filter_settings_fn)(uint8_t* tree, bool silent);
/* Thins the image the tree describes into its output buffer, publishing
 * progress into the host's cells and obeying its abort cell. Returns true
 * when every sub-pass succeeded; false for a null or undecodable tree, an
 * unusable image, or a failed sub-pass. */
typedef bool (*thinning_execute_filter_fn)(uint8_t* tree);
/* A stub kept for the interface: always returns false, touches nothing. */
typedef bool (*thinning_filter_core_fn)(void* record, int32_t sx, int32_t sy, int32_t sw,
                                        int32_t sh);
/* Frees a buffer the plug-in handed out (NULL is ignored). */
typedef void (*thinning_release_array_fn)(void* array);

/* The one exported symbol. */
__attribute__((visibility("default"))) void* filter_plugin_lookup(const char* type_name,
                                                                  const char* member_name);

#ifdef __cplusplus
}
#endif

#endif
