// The image steps: libpng reads snapshots and writes PNG captures, libjpeg writes JPEG
// ones, and the cropping and shrinking are our own. Both libraries report faults by a
// long jump back into the function that set them up; the frames they jump over (theirs
// and the callbacks below) hold nothing that needs destroying.
#include "preview/image.hpp"

#include "core/base64.hpp"

#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview {

void write_json(core::json::Writer& w, const Capture& capture) {
    core::json::write_object(w, core::json::member("media_type", capture.media_type),
                             core::json::member("base64", capture.base64), core::json::member("width", capture.width),
                             core::json::member("height", capture.height));
}

core::json::OrderedValue to_ordered_json(const Capture& capture) {
    core::json::OrderedValue out;
    out["media_type"] = capture.media_type;
    out["base64"] = capture.base64;
    out["width"] = capture.width;
    out["height"] = capture.height;
    return out;
}

namespace {

// ---- PNG -------------------------------------------------------------------------------

struct PngContext {
    std::jmp_buf jump;
    char message[256] = {};
    std::span<const std::uint8_t> input;
    std::size_t offset = 0;
    std::vector<std::uint8_t>* output = nullptr;
};

void png_fault(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(context->message, sizeof context->message, "%s", message ? message : "unknown fault");
    std::longjmp(context->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_from_span(png_structp png, png_bytep out, png_size_t length) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    if (context->input.size() - context->offset < length) png_error(png, "Read Error: the file is truncated");
    std::memcpy(out, context->input.data() + context->offset, length);
    context->offset += length;
}

void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    context->output->insert(context->output->end(), data, data + length);
}

void png_flush_nothing(png_structp) {}

struct Frame {
    std::vector<std::uint8_t> bytes;
    std::vector<png_bytep> rows;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int color_type = 0;
};

// False with the reader's text in context.message on a fault. `frame` lives in the
// caller, so the long jump skips no destructor.
bool read_png(PngContext& context, Frame& frame) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, png_fault, png_quiet);
    if (!png) {
        std::snprintf(context.message, sizeof context.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (setjmp(context.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (!info) png_error(png, "out of memory");
    png_set_read_fn(png, &context, png_read_from_span);
    png_read_info(png, info);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_tRNS_to_alpha(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    frame.width = png_get_image_width(png, info);
    frame.height = png_get_image_height(png, info);
    frame.color_type = png_get_color_type(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    frame.bytes.resize(row_bytes * frame.height);
    frame.rows.resize(frame.height);
    for (png_uint_32 y = 0; y < frame.height; ++y) frame.rows[y] = frame.bytes.data() + y * row_bytes;
    png_read_image(png, frame.rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool write_png(PngContext& context, const RgbaImage& image, std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, png_fault, png_quiet);
    if (!png) {
        std::snprintf(context.message, sizeof context.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (setjmp(context.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (!info) png_error(png, "out of memory");
    png_set_write_fn(png, &context, png_write_to_vector, png_flush_nothing);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    // zlib's fastest setting; deflate itself writes a block stored whenever that is
    // smaller than its compressed form.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- JPEG ------------------------------------------------------------------------------

struct JpegFault {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fault(j_common_ptr cinfo) {
    auto* fault = reinterpret_cast<JpegFault*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, fault->message);
    std::longjmp(fault->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

bool write_jpeg(JpegFault& fault, const RgbaImage& image, int quality, unsigned char** out, unsigned long* size) {
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&fault.manager);
    fault.manager.error_exit = jpeg_fault;
    fault.manager.emit_message = jpeg_quiet;
    if (setjmp(fault.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;  // the fourth byte, alpha, is skipped
    jpeg_set_defaults(&cinfo);
    // The defaults already are the Annex K tables and codes, sequential and unoptimised,
    // without restart markers; quality scales the tables the IJG way, kept within 1..255.
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.restart_in_rows = 0;
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    const int luma = quality < 90 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = luma;
    cinfo.comp_info[0].v_samp_factor = luma;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t{image.width} * 4;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes the rows as non-const but only reads them.
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// ---- pixel work ------------------------------------------------------------------------

// Negative values and NaN to 0, values beyond the type to its maximum.
std::uint32_t saturate(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// To the nearest integer, halves away from zero (std::round).
std::uint32_t rounded(double v) { return saturate(std::round(v)); }

} // namespace

std::expected<RgbaImage, std::string> decode(std::span<const std::uint8_t> png) {
    PngContext context;
    context.input = png;
    Frame frame;
    if (!read_png(context, frame)) return std::unexpected("snapshot PNG: " + std::string(context.message));

    RgbaImage image;
    image.width = frame.width;
    image.height = frame.height;
    const std::size_t count = std::size_t{frame.width} * frame.height;
    const std::uint8_t* in = frame.bytes.data();
    switch (frame.color_type) {
    case PNG_COLOR_TYPE_RGB_ALPHA:
        frame.bytes.resize(count * 4);
        image.pixels = std::move(frame.bytes);
        return image;
    case PNG_COLOR_TYPE_PALETTE:
        return std::unexpected(std::string("snapshot PNG: unexpanded palette"));
    default:
        break;
    }
    image.pixels.resize(count * 4);
    std::uint8_t* out = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i, out += 4) {
        switch (frame.color_type) {
        case PNG_COLOR_TYPE_GRAY:
            out[0] = out[1] = out[2] = in[0];
            out[3] = 255;
            in += 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            out[0] = out[1] = out[2] = in[0];
            out[3] = in[1];
            in += 2;
            break;
        default:  // RGB
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
            in += 3;
            break;
        }
    }
    return image;
}

std::expected<RgbaImage, std::string> crop_to(RgbaImage image, Rect rect, double viewport_width,
                                              double viewport_height, double margin) {
    if (!(viewport_width > 0) || !(viewport_height > 0))
        return std::unexpected(std::string("the page reported no viewport"));
    const double scale = image.width / viewport_width;
    const std::uint32_t left = rounded((rect.x - margin) * scale);
    const std::uint32_t top = rounded((rect.y - margin) * scale);
    const std::uint32_t right = std::min(image.width, rounded((rect.x + rect.width + margin) * scale));
    const std::uint32_t bottom = std::min(image.height, rounded((rect.y + rect.height + margin) * scale));
    if (left >= right || top >= bottom) return std::unexpected(std::string("the element is outside the visible page"));

    RgbaImage out;
    out.width = right - left;
    out.height = bottom - top;
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    const std::size_t in_stride = std::size_t{image.width} * 4;
    const std::size_t out_stride = std::size_t{out.width} * 4;
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + y * out_stride, image.pixels.data() + (top + y) * in_stride + std::size_t{left} * 4,
                    out_stride);
    return out;
}

namespace {

// The windows of a fit along one side: output position i averages input [lo[i], hi[i]).
struct Windows {
    std::vector<std::uint32_t> lo, hi;
    std::uint32_t widest = 0;
};

Windows windows(std::uint32_t out, std::uint32_t in, double f) {
    Windows w;
    w.lo.resize(out);
    w.hi.resize(out);
    for (std::uint32_t i = 0; i < out; ++i) {
        w.lo[i] = saturate(std::floor(i * f));
        w.hi[i] = std::min(in, saturate(std::ceil((i + 1) * f)));
        if (w.hi[i] <= w.lo[i]) w.hi[i] = w.lo[i] + 1;
        w.widest = std::max(w.widest, w.hi[i] - w.lo[i]);
    }
    return w;
}

// Sums `rows` input rows from `row` on into `columns`, one sum per byte of a row.
template <class Sum>
void sum_rows(const std::uint8_t* row, std::size_t stride, std::uint32_t rows, Sum* columns) {
    std::size_t k = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(Sum) == 2) {
        const __m128i zero = _mm_setzero_si128();
        for (; k + 16 <= stride; k += 16) {
            __m128i low = _mm_setzero_si128();
            __m128i high = _mm_setzero_si128();
            for (std::uint32_t y = 0; y < rows; ++y) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + y * stride + k));
                low = _mm_add_epi16(low, _mm_unpacklo_epi8(bytes, zero));
                high = _mm_add_epi16(high, _mm_unpackhi_epi8(bytes, zero));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + k), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + k + 8), high);
        }
    }
#endif
    for (; k < stride; ++k) {
        Sum sum = 0;
        for (std::uint32_t y = 0; y < rows; ++y) sum += row[y * stride + k];
        columns[k] = sum;
    }
}

// The rounded-up reciprocal of `n` for a division by multiplication and a 32-bit shift
// (see average_row).
std::uint64_t reciprocal32(std::uint64_t n) { return ((std::uint64_t{1} << 32) + n - 1) / n; }

// One output row from the column sums of its input rows: each window's sums across its
// columns, divided by its size. The division is a multiplication by the size's rounded-up
// reciprocal and a shift: with a 32-bit shift exact for sums below 2^16 (windows of at most
// 257 pixels), with a 64-bit one for every 32-bit sum (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019). The few sizes a row has are worked out once.
template <class Sum>
void average_row(const Sum* columns, const Windows& across, std::uint32_t rows, std::uint8_t* out) {
    constexpr unsigned shift = sizeof(Sum) == 2 ? 32 : 64;
    std::vector<std::uint64_t> reciprocal(across.widest + 1, 0);
    for (std::size_t i = 0; i < across.lo.size(); ++i, out += 4) {
        const std::uint32_t wide = across.hi[i] - across.lo[i];
        std::uint64_t& m = reciprocal[wide];
        const std::uint64_t n = std::uint64_t{wide} * rows;
        if (m == 0 && n > 1) m = shift == 32 ? reciprocal32(n) : UINT64_MAX / n + 1;
        std::uint32_t sum[4] = {0, 0, 0, 0};
        const Sum* c = columns + std::size_t{across.lo[i]} * 4;
        for (std::uint32_t x = 0; x < wide; ++x, c += 4) {
            sum[0] += c[0];
            sum[1] += c[1];
            sum[2] += c[2];
            sum[3] += c[3];
        }
        for (int k = 0; k < 4; ++k) {
            std::uint32_t q = sum[k];
            if (n > 1) {
                q = shift == 32 ? static_cast<std::uint32_t>((m * sum[k]) >> 32)
                                : static_cast<std::uint32_t>((static_cast<unsigned __int128>(m) * sum[k]) >> 64);
            }
            out[k] = static_cast<std::uint8_t>(q);
        }
    }
}

#if defined(__SSE2__)
// The same for 16-bit sums, all four channels at once: a window's sums fit 16 bits, so its
// columns add as 16-bit lanes, and the division is the same 32-bit-shift reciprocal,
// applied to the four sums as 32-bit lanes (a 32 x 32 -> 64-bit product for each).
void average_row(const std::uint16_t* columns, const Windows& across, std::uint32_t rows, std::uint8_t* out) {
    std::vector<std::uint32_t> reciprocal(across.widest + 1, 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i odd_lanes = _mm_set_epi32(-1, 0, -1, 0);
    for (std::size_t i = 0; i < across.lo.size(); ++i, out += 4) {
        const std::uint32_t wide = across.hi[i] - across.lo[i];
        const std::uint16_t* c = columns + std::size_t{across.lo[i]} * 4;
        __m128i sum = _mm_setzero_si128();
        for (std::uint32_t x = 0; x < wide; ++x, c += 4)
            sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
        sum = _mm_unpacklo_epi16(sum, zero);
        const std::uint64_t n = std::uint64_t{wide} * rows;
        if (n > 1) {
            std::uint32_t& m = reciprocal[wide];
            if (m == 0) m = static_cast<std::uint32_t>(reciprocal32(n));
            const __m128i by = _mm_set1_epi32(static_cast<int>(m));
            // Sums 0 and 2 multiply in place, 1 and 3 moved down; the quotients are the
            // products' high halves.
            const __m128i even = _mm_srli_epi64(_mm_mul_epu32(sum, by), 32);
            const __m128i odd = _mm_and_si128(_mm_mul_epu32(_mm_srli_epi64(sum, 32), by), odd_lanes);
            sum = _mm_or_si128(even, odd);
        }
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, zero), zero));
        std::memcpy(out, &bytes, 4);
    }
}
#endif

template <class Sum>
void fit_into(const RgbaImage& image, const Windows& across, const Windows& down, RgbaImage& out) {
    const std::size_t stride = std::size_t{image.width} * 4;
    std::vector<Sum> columns(stride);
    for (std::size_t j = 0; j < down.lo.size(); ++j) {
        const std::uint32_t rows = down.hi[j] - down.lo[j];
        sum_rows(image.pixels.data() + down.lo[j] * stride, stride, rows, columns.data());
        average_row(columns.data(), across, rows, out.pixels.data() + j * std::size_t{out.width} * 4);
    }
}

} // namespace

RgbaImage fit(RgbaImage image, std::uint32_t limit) {
    const std::uint32_t longer = std::max(image.width, image.height);
    if (longer <= limit) return image;
    const double f = double(longer) / double(limit);
    RgbaImage out;
    out.width = std::max<std::uint32_t>(1, rounded(image.width / f));
    out.height = std::max<std::uint32_t>(1, rounded(image.height / f));
    out.pixels.resize(std::size_t{out.width} * out.height * 4);

    // Each output pixel is the truncated mean of its window of the input (neighbouring
    // windows share their edge pixels), summed in two passes: down the window's rows for
    // every input column, then across the window's columns. Integer sums come out the same
    // in any order. The sums fit 16 bits while a window holds at most 257 pixels (any
    // factor up to 14); larger windows sum in 32.
    const Windows across = windows(out.width, image.width, f);
    const Windows down = windows(out.height, image.height, f);
    if (std::uint64_t{across.widest} * down.widest * 255 <= 0xffff) {
        fit_into<std::uint16_t>(image, across, down, out);
    } else {
        fit_into<std::uint32_t>(image, across, down, out);
    }
    return out;
}

std::expected<Capture, std::string> encode(const RgbaImage& image) {
    std::vector<std::uint8_t> file;
    PngContext context;
    context.output = &file;
    std::vector<png_bytep> rows(image.height);
    const std::size_t stride = std::size_t{image.width} * 4;
    // libpng takes the rows as non-const but only reads them.
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
    if (!write_png(context, image, rows)) return std::unexpected(std::string(context.message));
    return Capture{png_media_type, core::base64::encode(file), image.width, image.height};
}

std::expected<Capture, std::string> encode_jpeg(const RgbaImage& image, std::uint8_t quality) {
    if (image.width > 65535 || image.height > 65535)
        return std::unexpected(std::string("the screenshot is too large for a JPEG"));
    JpegFault fault;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool written = write_jpeg(fault, image, std::clamp<int>(quality, 1, 100), &out, &size);
    std::string text;
    if (written) text = core::base64::encode(std::span<const std::uint8_t>(out, size));
    std::free(out);
    if (!written) return std::unexpected(std::string(fault.message));
    return Capture{jpeg_media_type, std::move(text), image.width, image.height};
}

} // namespace preview
