// STAND-IN, NOT KEPT: the definition of the router's own application layer
// until app_layer.cpp defines default_app_layer (both defined: the link fails).
#pragma once

#include "app/app_layer.h"
