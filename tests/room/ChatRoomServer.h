#pragma once

// The tests' name for the room-message server that the local platform runs too.
#include "RoomServer.h"

using ChatRoomServer = vxpeers::RoomServer;
