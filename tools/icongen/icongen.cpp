// icongen: draws the eight status-light icons of the toolkit and writes
// them as PNG files.
//
//   icongen OUTPUT_DIR
//
// It creates OUTPUT_DIR if needed. For each colour it writes
// pim_<name>light.png (26 x 26: a glossy light of 12 px diameter with a soft
// shadow) and pim_<name>light~2x.png (52 x 52: a flat light of 28 px diameter
// with a top-to-bottom gradient and a dark rim).
// All files are RGBA with 8 bits per channel. The output depends only on the
// code: cairo writes no time or text chunks, and nothing is read from the
// environment.

#include <cairo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr double kFullTurn = 6.283185307179586;  // 2 pi radians

struct Rgb {
    double r, g, b;
};

constexpr Rgb kBlack = {0, 0, 0};
constexpr Rgb kWhite = {1, 1, 1};

// One light colour. `base` is the body of the light; the highlight and the
// rim are derived from it.
struct Light {
    const char* name;  // file name part: pim_<name>light.png
    Rgb base;
};

// The one table that drives all eight images.
constexpr Light kLights[] = {
    {"green", {0.20, 0.72, 0.22}},
    {"grey", {0.74, 0.74, 0.75}},
    {"yellow", {0.98, 0.80, 0.10}},
    {"red", {0.88, 0.16, 0.13}},
};

// Mixes `c` towards white (t > 0) or black (t < 0) by |t|.
Rgb shade(Rgb c, double t) {
    if (t >= 0) {
        return {c.r + (1 - c.r) * t, c.g + (1 - c.g) * t, c.b + (1 - c.b) * t};
    }
    const double k = 1 + t;
    return {c.r * k, c.g * k, c.b * k};
}

void addStop(cairo_pattern_t* p, double offset, Rgb c, double alpha = 1.0) {
    cairo_pattern_add_color_stop_rgba(p, offset, c.r, c.g, c.b, alpha);
}

// 26 x 26: a soft shadow fading out towards the edges, then a glossy light
// of 12 px diameter in the centre.
void drawGlossy(cairo_t* cr, Rgb base) {
    const double size = 26, cx = size / 2, cy = size / 2, r = 6;

    // Shadow: a radial fade from dark under the light to nothing at the
    // edge, slightly below the centre as if lit from above.
    const double sy = cy + 0.75, sr = cx - 0.75;
    cairo_pattern_t* shadow = cairo_pattern_create_radial(cx, sy, r - 1, cx, sy, sr);
    addStop(shadow, 0.0, kBlack, 0.5);
    addStop(shadow, 0.3, kBlack, 0.2);
    addStop(shadow, 0.6, kBlack, 0.06);
    addStop(shadow, 0.85, kBlack, 0.015);
    addStop(shadow, 1.0, kBlack, 0.0);
    cairo_set_source(cr, shadow);
    cairo_arc(cr, cx, sy, sr, 0, kFullTurn);
    cairo_fill(cr);
    cairo_pattern_destroy(shadow);

    // Body: lit from the upper left, darker towards the lower rim.
    cairo_pattern_t* body = cairo_pattern_create_radial(cx - 1.5, cy - 2, 0.5, cx, cy, r);
    addStop(body, 0.0, shade(base, 0.55));
    addStop(body, 0.55, base);
    addStop(body, 1.0, shade(base, -0.45));
    cairo_set_source(cr, body);
    cairo_arc(cr, cx, cy, r, 0, kFullTurn);
    cairo_fill(cr);
    cairo_pattern_destroy(body);

    // Thin dark edge so the light stands off its shadow.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_set_line_width(cr, 0.6);
    cairo_arc(cr, cx, cy, r - 0.3, 0, kFullTurn);
    cairo_stroke(cr);

    // Gloss: a white ellipse over the upper half, fading downwards.
    cairo_save(cr);
    cairo_translate(cr, cx, cy - 2.6);
    cairo_scale(cr, 3.8, 2.6);
    cairo_arc(cr, 0, 0, 1, 0, kFullTurn);
    cairo_restore(cr);
    cairo_pattern_t* gloss = cairo_pattern_create_linear(0, cy - 5.2, 0, cy);
    addStop(gloss, 0.0, kWhite, 0.9);
    addStop(gloss, 1.0, kWhite, 0.05);
    cairo_set_source(cr, gloss);
    cairo_fill(cr);
    cairo_pattern_destroy(gloss);
}

// 52 x 52: a flat light of 28 px diameter, centred, with a top-to-bottom
// gradient and a dark rim; no shadow.
void drawFlat(cairo_t* cr, Rgb base) {
    const double size = 52, cx = size / 2, cy = size / 2, r = 14;
    const double rim = 2;

    cairo_arc(cr, cx, cy, r - rim / 2, 0, kFullTurn);
    cairo_pattern_t* body = cairo_pattern_create_linear(0, cy - r, 0, cy + r);
    addStop(body, 0.0, shade(base, 0.4));
    addStop(body, 1.0, shade(base, -0.25));
    cairo_set_source(cr, body);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(body);

    const Rgb edge = shade(base, -0.55);
    cairo_set_source_rgb(cr, edge.r, edge.g, edge.b);
    cairo_set_line_width(cr, rim);
    cairo_stroke(cr);
}

struct Writer {
    std::FILE* file;
    bool failed;
    int error;
};

cairo_status_t writeChunk(void* closure, const unsigned char* data, unsigned int length) {
    auto* w = static_cast<Writer*>(closure);
    if (std::fwrite(data, 1, length, w->file) != length) {
        w->failed = true;
        w->error = errno;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

bool fail(const std::string& what) {
    std::fprintf(stderr, "icongen: %s\n", what.c_str());
    return false;
}

bool writeIcon(const std::string& path, int size, void (*draw)(cairo_t*, Rgb), Rgb base) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
    draw(cr, base);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return fail("cannot draw " + path + ": " + cairo_status_to_string(status));
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        const int e = errno;
        cairo_surface_destroy(surface);
        return fail("cannot open " + path + " for writing: " + std::strerror(e));
    }
    Writer w{file, false, 0};
    status = cairo_surface_write_to_png_stream(surface, writeChunk, &w);
    cairo_surface_destroy(surface);
    const bool closeFailed = std::fclose(file) != 0;
    const int closeError = errno;
    std::string why;
    if (w.failed) {
        why = std::strerror(w.error);
    } else if (status != CAIRO_STATUS_SUCCESS) {
        why = cairo_status_to_string(status);
    } else if (closeFailed) {
        why = std::strerror(closeError);
    } else {
        return true;
    }
    std::remove(path.c_str());  // leave no partial icon behind
    return fail("cannot write " + path + ": " + why);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "icongen: usage: icongen OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        fail("cannot create directory " + dir + ": " + ec.message());
        return 1;
    }
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";

    for (const Light& light : kLights) {
        const std::string stem = prefix + "pim_" + light.name + "light";
        if (!writeIcon(stem + ".png", 26, drawGlossy, light.base) ||
            !writeIcon(stem + "~2x.png", 52, drawFlat, light.base)) {
            return 1;
        }
    }
    return 0;
}
