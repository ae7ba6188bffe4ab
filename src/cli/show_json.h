#pragma once

#include <cstdio>

#include "command_result.h"

// `show --json`: what show says, as one JSON document on `output`, for scripts
// (`buttonguard show --json | ConvertFrom-Json`): the values and their code, the active
// scheme, the settings a group policy holds, each run's record, what keeps the machine awake,
// and the lines show would write to standard error. The exit status is show's.
CommandResult ShowAsJson(std::FILE* output);
