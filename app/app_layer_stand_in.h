// STAND-IN, NOT KEPT: the router's own application layer until app/app_layer.h
// lands; that header replaces this one and app_layer.cpp's default_app_layer
// replaces the definition in app_layer_stand_in.cpp (both defined: the link fails).
#pragma once

#include <cstdint>

struct app_layer_t {
  uint8_t index;
};
extern app_layer_t default_app_layer;
