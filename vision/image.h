// Picture loading: decodes a JPEG, PNG, BMP or GIF file and stretches it
// to a square of pixel_planes (3 x side x side floats, planar, red, green,
// blue, values 0..1).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest width or height of a picture file the decoder accepts.
#define ORVEX_IMAGE_MAX_DIM 8192
// Picture files of this many bytes or more are refused.
#define ORVEX_IMAGE_MAX_FILE ((size_t)1 << 30)
// Largest side of the planes the loader makes.
#define ORVEX_IMAGE_MAX_SIDE 8192

// The picture at `path` as pixel_planes of side x side, allocated with
// malloc (the caller frees it); NULL with a one-line reason in `err` (at
// most errlen bytes, NUL-terminated) on failure. side must be 1 to
// ORVEX_IMAGE_MAX_SIDE.
float *orvex_image_load(const char *path, uint32_t side, char *err, size_t errlen);
