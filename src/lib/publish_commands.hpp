// The page's commands of an owner's shared profile: sharing, publishing and the
// game-server layer choice.
#pragma once
#include <string>

#include "lib/command.hpp"

namespace tovik {

// sync_share {profileId}: registers, links as the owner's and publishes; answers the profile.
Result<std::string> cmd_sync_share(CommandContext& ctx, const Args& args);
// sync_publish {profileId, pushConfig}: publishes the owner's profile; answers the profile.
Result<std::string> cmd_sync_publish(CommandContext& ctx, const Args& args);
// set_server_layer {profileId, include, exclude}: the owner's layer choice, published and
// applied; answers the profile.
Result<std::string> cmd_set_server_layer(CommandContext& ctx, const Args& args);

}  // namespace tovik
