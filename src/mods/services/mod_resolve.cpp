/*
 * Resets the caller's plan, records one error in it and returns that same object.
 */
#include "mods/services/mod_resolve.h"

ModPlan& resolve_mod_plan(const ModManager&, ModPlan& plan, const std::string&, const std::string&,
                          const std::string&) {
    plan = ModPlan{};
    plan.errors.push_back("mod plans cannot be resolved in this build");
    return plan;
}
