// The plug-in's three libobs source types, each described in its own file.
#pragma once

#include <obs-module.h>

const struct obs_source_info& agoraVideoSourceInfo();
const struct obs_source_info& localAgoraVideoSourceInfo();
const struct obs_source_info& agoraFilterInfo();
