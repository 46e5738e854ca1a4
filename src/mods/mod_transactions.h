// The eight changes the launcher makes to the mod store. Each runs one store
// operation; after a success the store is resolved again (once a plan build
// has named a disc this run) so the launcher sees the conflicts of the new
// choice, and `last_error` is emptied; after a failure the operation's
// message goes to `last_error` and `last_plan` stays. None of them touches
// the active plan or state.toml.
#pragma once

#include <string>

struct ModManager;

bool mod_txn_install_archive(ModManager& manager, const std::string& archive_path);
bool mod_txn_remove_version(ModManager& manager, const std::string& package_id, const std::string& version);
bool mod_txn_enable_package(ModManager& manager, const std::string& package_id, int enabled);
bool mod_txn_select_version(ModManager& manager, const std::string& package_id, const std::string& version);
bool mod_txn_set_package_option(ModManager& manager, const std::string& package_id, const std::string& option_id,
                                const std::string& value);
bool mod_txn_enable_feature(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                            int enabled);
bool mod_txn_set_feature_option(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                                const std::string& option_id, const std::string& value);
bool mod_txn_set_feature_resource(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                                  const std::string& resource_id, const std::string& path);
