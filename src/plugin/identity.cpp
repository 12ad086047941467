/*
 * Answers identity queries with constants and string literals, which the caller must not free; no
 * function here reads an image or a settings tree.
 */
#include "plugin/image_filter.h"

namespace FilterSpace {

int32_t ImageFilter::GetAPIVersion() { return 1020000; }

const char16_t* ImageFilter::GetFilterName() { return u"Morfológiai vékonyítás"; }

const char16_t* ImageFilter::GetFilterGroupName() { return u"Morfológiai (bináris) szűrők"; }

int32_t ImageFilter::GetFilterVersion() { return 1000000; }

bool ImageFilter::CanLocalize() { return true; }

bool ImageFilter::FilterCore(filtersettings*, int32_t, int32_t, int32_t, int32_t) {
  return false;
}

}  // namespace FilterSpace
