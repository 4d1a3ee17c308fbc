// STAND-IN, NOT KEPT: see app_layer_stand_in.h.
#include "app/app_layer_stand_in.h"

app_layer_t default_app_layer{};
