// PNG decoding of skin pictures (see SkinPng.h). libpng reports errors by a
// long jump out of its calls (its error handler must not return); nothing
// with a destructor lives in the frame that sets the jump.
#include "Skin/SkinPng.h"

#include "Skin/SkinBlit.h"

#include "Skin/LibPng.h"


#include <cstdlib>
#include <cstring>

namespace Tessaril::Skin {

namespace {

// The in-memory byte source libpng reads from.
struct ByteSource {
  const uint8_t* bytes;
  size_t size;
  size_t position;
};

// The decode's state, outside the frame that sets the jump.
struct DecodeState {
  ByteSource source;
  char message[256];
  png_bytep* rows;
  SkinPngTarget* target;
  bool allocated;
};

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
  snprintf(state->message, sizeof state->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
  ByteSource& source = state->source;
  if (source.size - source.position < length) png_error(png, "Read Error");
  memcpy(out, source.bytes + source.position, length);
  source.position += length;
}

// Fails the decode with a message of ours.
[[noreturn]] void Fail(png_structp png, DecodeState* state, const char* message) {
  snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// The whole decode after the signature check; false with state->message set.
bool Decode(DecodeState* state) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, OnError, OnWarning);
  if (!png) {
    snprintf(state->message, sizeof state->message, "PNG loading failed : out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Everything the jump must see is in *state or volatile.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    free(state->rows);
    state->rows = nullptr;
    if (state->allocated) state->target->Discard();
    state->allocated = false;
    return false;
  }
  if (!info) Fail(png, state, "PNG loading failed : out of memory");
  png_set_read_fn(png, state, ReadBytes);
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, kMaxSkinPngSide, kMaxSkinPngSide);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE || depth < 8 || png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_expand(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  double fileGamma = 0;
  if (png_get_gAMA(png, info, &fileGamma)) png_set_gamma(png, 2.2, fileGamma);
  png_read_update_info(png, info);
  png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);

  uint32_t channels = png_get_channels(png, info);
  size_t rowBytes = png_get_rowbytes(png, info);
  if (depth != 8 || (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA) ||
      (channels != 3 && channels != 4) || rowBytes != static_cast<size_t>(channels) * width)
    Fail(png, state, "unsupported PNG format.");

  uint32_t stride = static_cast<uint32_t>((rowBytes + 3) & ~static_cast<size_t>(3));
  uint8_t* bits = state->target->Allocate(width, height, channels, stride);
  if (!bits) Fail(png, state, "DIB creation failed.");
  state->allocated = true;
  state->rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
  if (!state->rows) Fail(png, state, "PNG loading failed : out of memory");
  for (uint32_t i = 0; i < height; ++i) state->rows[i] = bits + static_cast<size_t>(i) * stride;
  png_read_image(png, state->rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  free(state->rows);
  state->rows = nullptr;
  if (channels == 4) {
    SkinBitmapView view;
    view.width = int32_t(width), view.height = int32_t(height), view.stride = int32_t(stride);
    view.bitsPerPixel = 32, view.bits = bits;
    Premultiply(view);
  }
  return true;
}

}  // namespace

bool DecodeSkinPng(const uint8_t* bytes, size_t size, SkinPngTarget& target, std::string* error) {
  if (!bytes || size < 8 || png_sig_cmp(bytes, 0, 8) != 0) {
    if (error) *error = "not a PNG file.";
    return false;
  }
  DecodeState state{{bytes, size, 8}, {0}, nullptr, &target, false};
  if (Decode(&state)) return true;
  if (error) *error = state.message;
  return false;
}

}  // namespace Tessaril::Skin
