/*
 * Defines the state the whole run shares.
 */
#include "base/model/run_state.h"

// Neither chain nor ring yet.
uint16_t desc_mode = 0;
uint16_t init_enabled = INIT_ENABLED_MAGIC;
