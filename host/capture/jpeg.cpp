#include "capture/jpeg.hpp"

#include <csetjmp>
#include <algorithm>
#include <cstdio>
#include <exception>

#include <jpeglib.h>
#include <jerror.h>

namespace corvane::capture {

namespace {

// Errors leave the library by longjmp back into encode(); only plain C objects live in the
// frames it jumps over.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings and traces stay quiet

// Writes straight into a growing std::vector.
struct VectorDestination {
    jpeg_destination_mgr pub;
    Bytes* out;
};

bool grow(VectorDestination* d, std::size_t size) noexcept {
    try {
        d->out->resize(size);
    } catch (...) {
        return false;
    }
    return true;
}

void dest_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    d->pub.next_output_byte = d->out->data();
    d->pub.free_in_buffer = d->out->size();
}

boolean dest_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    const std::size_t used = d->out->size();
    if (!grow(d, used * 2)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    d->pub.next_output_byte = d->out->data() + used;
    d->pub.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// Asks the source for the next batch; answers false, with the exception kept, when it throws.
bool next_rows(const JpegRowSource& source, std::uint32_t first, std::uint32_t n, const std::uint8_t** rows,
               std::exception_ptr& failure) noexcept {
    try {
        source(first, n, rows);
        return true;
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
}

// Answers true on success; on failure `text` holds the library's message, or `failure` what the
// source threw.
bool encode(std::uint32_t width, std::uint32_t height, int channels, int quality, const JpegRowSource& source,
            Bytes& out, char* text, std::exception_ptr& failure) {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    VectorDestination dest;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.text[0] = 0;
    if (setjmp(err.jump)) {
        std::snprintf(text, JMSG_LENGTH_MAX, "%s", err.text);
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);

    dest.out = &out;
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_empty;
    dest.pub.term_destination = dest_term;
    cinfo.dest = &dest.pub;

    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = channels;
    // Four-byte pixels are read as red, green, blue and an ignored byte: the same picture as RGB.
    cinfo.in_color_space = channels == 4 ? JCS_EXT_RGBX : JCS_RGB;
    jpeg_set_defaults(&cinfo);  // YCbCr, standard Huffman tables, baseline, JFIF
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 1;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.write_Adobe_marker = FALSE;

    jpeg_start_compress(&cinfo, TRUE);
    const std::uint8_t* rows[JPEG_BATCH_ROWS];
    while (cinfo.next_scanline < cinfo.image_height) {
        const JDIMENSION first = cinfo.next_scanline;
        const JDIMENSION n = std::min<JDIMENSION>(JPEG_BATCH_ROWS, cinfo.image_height - first);
        if (!next_rows(source, first, n, rows, failure)) {
            jpeg_destroy_compress(&cinfo);
            return false;
        }
        for (JDIMENSION done = 0; done < n;)
            done += jpeg_write_scanlines(&cinfo, const_cast<JSAMPARRAY>(rows + done), n - done);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

Bytes jpeg_rows(std::uint32_t width, std::uint32_t height, int channels, int quality, const JpegRowSource& source) {
    if (channels != 3 && channels != 4) throw JpegError("JPEG input must be 8-bit RGB");
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    Bytes out;
    // A first guess at the size, grown by doubling when needed.
    out.resize(std::min<std::size_t>(std::size_t(width) * height * 3 / 8, std::size_t(64) << 20) + 4096);
    char text[JMSG_LENGTH_MAX];
    std::exception_ptr failure;
    if (!encode(width, height, channels, quality, source, out, text, failure)) {
        if (failure) std::rethrow_exception(failure);
        throw JpegError(text);
    }
    return out;
}

Bytes jpeg(const Image& rgb, int quality) {
    if (rgb.channels != 3) throw JpegError("JPEG input must be 8-bit RGB");
    if (rgb.pixels.size() < rgb.row_bytes() * rgb.height) throw JpegError("JPEG input holds too few pixels");
    return jpeg_rows(rgb.width, rgb.height, rgb.channels, quality,
                     [&](std::uint32_t first, std::uint32_t n, const std::uint8_t** rows) {
                         for (std::uint32_t i = 0; i < n; ++i) rows[i] = rgb.row(first + i);
                     });
}

}  // namespace corvane::capture
