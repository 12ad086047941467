// Settings presets: `--save-settings FILE` keeps the settings the plug-in
// completed, `--settings FILE` puts their keys into the next runs' trees.
//
// The file is the settings tree's text form (UTF-8): one top element, the
// tree's root, whose children are the root keys. Memory locations mean
// nothing outside the process that wrote them, so they are saved as 0, and
// the keys that carry locations or image geometry are never taken from a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "thinning/keys.h"
#include "tree/xml_node.h"

namespace thin {

struct settings_preset {
  std::optional<int32_t> iterations_limit;  // "FilteringIterationsLimit"
  std::optional<bool> multi_core;           // "nCore!Enabled" greater than 0
  // Every other key taken, with its subtree, in file order.
  std::vector<std::unique_ptr<FilterSpace::xml_node>> keys;
  // Keys found in the file and left out (their names in UTF-8).
  std::vector<std::string> ignored;
  // Root keys that are no settings key (a misspelt one, say), in file order,
  // each with the known key nearest to it (UTF-8). The plug-in does not read
  // them, so they change nothing.
  struct unknown_key {
    std::string name, nearest;
  };
  std::vector<unknown_key> unknown;
  // The file says thin wrote it (save_settings marks its files): the keys
  // left out are then the ones it saved as a record of the run, not
  // settings someone meant to give.
  bool written_by_thin = false;
};

// The root key nearest to `name`: the fewest characters put in, taken out or
// changed, letters compared with ASCII case folded as the plug-in's lookups
// fold them; on a tie, the first in the keys' list.
FilterSpace::keys::key nearest_settings_key(const FilterSpace::text& name);

// Reads a preset. Throws failure (unreadable input) when the file is missing,
// unreadable, empty, too large, holds no settings tree or gives a known
// numeric key a value that is not a whole number.
settings_preset load_settings(const std::string& path);

// Puts the preset's keys into the host's tree, each replacing the first
// root key of its name (or appended when there is none).
void apply_settings(const settings_preset& preset, FilterSpace::xml_node& root);

// Writes `settings` to `path` with every memory location as 0, after a
// declaration line that marks the file as thin's own. Throws
// failure (unwritable output).
void save_settings(const std::string& path, const FilterSpace::xml_node& settings);

}  // namespace thin
