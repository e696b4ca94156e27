// Names of the sound-device functions and results that the engine's audio-error reports carry
// as numbers: API codes (hundreds digit = family: 1 wave-in, 2 wave-out, 3 mixer; the rest an
// index into the family's table) and multimedia result codes.
#pragma once

#include <span>
#include <string_view>

// The three function-name tables by family, built once on first use.
struct AudioApiNameTables {
  std::span<const std::string_view> waveIn;   // 16 names
  std::span<const std::string_view> waveOut;  // 15 names
  std::span<const std::string_view> mixer;    // 9 names
};
const AudioApiNameTables& audioApiNameTables();

// The result-name tables: results 0-22, 32-36 (by code - 32) and 1024-1027 (by code - 1024).
struct AudioErrorNameTables {
  std::span<const std::string_view> system;
  std::span<const std::string_view> wave;
  std::span<const std::string_view> mixer;
};
const AudioErrorNameTables& audioErrorNameTables();

// "UNKNOWN_AUDIO_API_FAILURE" outside 100-400; a family's "..._Invalid_Error" for an index
// past its table; "Audio_Api_Invalid_Error" for 400.
std::string_view webrtc_voe_audio_api_error_name(int apiCode);
// "UNKNOWN_ERROR_CODE" for 64-1023 and for any code its range's table does not name.
std::string_view webrtc_voe_audio_error_code_name(int errorCode);
