// The generated loss filters of the room rows that have no hand-set ones
// (room_line_filters.cpp, written by tools/voicetables/room_line_filters_gen.cpp).
#pragma once

#include "voice/engine/room_stage.h"

extern const room_line_filter kRoomLines16000Room2[4];
extern const room_line_filter kRoomLines32000Room2[4];
extern const room_line_filter kRoomLines48000Room1[5];
extern const room_line_filter kRoomLines48000Room2[4];
