// Brings up, once per test binary, what the engine's data-side modules need:
// the engine settings store and the range and data modules with their default
// settings.
#pragma once

void engine_test_env_up();
