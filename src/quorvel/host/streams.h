// Standard streams of the engine process: a windowed start may have none.
#pragma once

namespace quorvel::streams {

// Internal modes: every missing standard stream (0, 1, 2) becomes the null
// device, so a child that talks over its pipes never dies on a closed one.
void reopen_missing_standard_streams();

// Other modes: a missing standard output or error goes to cache/app.log in
// the data folder (appended, line by line), else to the null device.
// Gives true when one of them was redirected to the log.
bool redirect_missing_output_streams();

// Whether standard output is the application log rather than a real
// console or pipe (set by redirect_missing_output_streams).
bool stdout_is_app_log();

// Standard streams are byte streams here and UTF-8 is written as is; the
// call exists so every entry states its intent and stays harmless to repeat.
void use_utf8_streams();

}  // namespace quorvel::streams
