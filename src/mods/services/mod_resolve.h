// Resolution of the store into one mod plan. Until the resolver is built the
// plan is refused with one error, so nothing is ever applied by mistake.
#pragma once

#include "mods/mod_plan.h"

#include <string>

struct ModManager;

ModPlan& resolve_mod_plan(const ModManager& manager, ModPlan& plan, const std::string& game_id,
                          const std::string& exe_fingerprint, const std::string& disc_fingerprint);
