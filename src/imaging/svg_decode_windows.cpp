// SVG pictures on Windows, drawn by Qt SVG (libvips' SVG loader needs librsvg, which this
// toolchain cannot build). The picture gets the size libvips gives it on Linux: the rules of
// its SVG loader over librsvg's lengths, 72 pixels to the inch, checked against the pixel limit
// before anything is drawn, and it is drawn on demand in tiles, as there.
//
// Qt SVG reads the document only after it has been copied here: without its DTD (internal
// entities are expanded on the way, within a budget; external ones are never read), without
// any picture an <image> names outside the file (Qt would open local paths and UNC shares),
// and within librsvg's nesting and reference limits. Only pictures carried in the file itself
// (data: URLs) stay, after their declared size has been checked.
// GLib (under libvips) names struct members `signals`, which Qt's keywords would rewrite.
#define QT_NO_KEYWORDS
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/detail.h"
#include "imaging/imaging.h"

namespace imaging::detail {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("SVG: " + what); }

// librsvg's limits: libxml2's nesting depth, its element count and referenced elements.
constexpr int kMaxDepth = 256;
constexpr std::int64_t kMaxElements = 1'000'000;
constexpr std::int64_t kMaxReferencedElements = 500'000;
// Characters all entity references of one file may add (a handful of namespace names in the
// files of drawing programs; a few bytes of XML can otherwise ask for gigabytes).
constexpr std::int64_t kMaxEntityExpansion = 4 << 20;
// libvips' tiles for SVG, and its resolution (72 pixels to the inch, as pixels per millimetre).
constexpr int kTile = 2000;
constexpr double kDpi = 72.0;

// --- lengths and the root's geometry ----------------------------------------------------------

struct Length {
    double value = 100;
    bool percent = true;  // absent or unreadable width and height are 100 %
};

// A CSS length as librsvg reads width and height: a number and a unit; at 72 pixels to the
// inch and a 12 pixel font. Negative and unreadable values leave the default.
Length parse_length(QStringView text) {
    const QString s = text.trimmed().toString();
    int end = 0;
    while (end < s.size() && (s[end].isDigit() || s[end] == '.' || s[end] == '-' || s[end] == '+' ||
                              ((s[end] == 'e' || s[end] == 'E') && end + 1 < s.size() &&
                               (s[end + 1].isDigit() || s[end + 1] == '-' || s[end + 1] == '+')))) {
        ++end;
    }
    bool ok = false;
    const double number = s.left(end).toDouble(&ok);
    if (!ok || number < 0 || !std::isfinite(number)) {
        return {};
    }
    const QString unit = s.mid(end).toLower();
    static const QHash<QString, double> kUnits = {
        {"", 1.0},           {"px", 1.0},         {"em", 12.0},
        {"ex", 6.0},         {"in", kDpi},        {"cm", kDpi / 2.54},
        {"mm", kDpi / 25.4}, {"pt", kDpi / 72.0}, {"pc", kDpi / 6.0}};
    if (unit == "%") {
        return {number, true};
    }
    const auto factor = kUnits.find(unit);
    if (factor == kUnits.end()) {
        return {};
    }
    return {number * factor.value(), false};
}

std::optional<QRectF> parse_view_box(QStringView text) {
    QString s = text.toString();
    s.replace(',', ' ');
    const QStringList parts = s.split(' ', Qt::SkipEmptyParts);
    if (parts.size() != 4) {
        return std::nullopt;
    }
    double v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(v[i])) {
            return std::nullopt;
        }
    }
    if (v[2] <= 0 || v[3] <= 0) {
        return std::nullopt;
    }
    return QRectF(v[0], v[1], v[2], v[3]);
}

// preserveAspectRatio: where the viewBox sits in the picture and whether it fits or fills.
struct Fit {
    bool stretch = false;
    double x = 0.5, y = 0.5;  // 0 min, 0.5 mid, 1 max
    bool slice = false;
};

Fit parse_fit(QStringView text) {
    Fit fit;
    QStringList words = text.toString().split(' ', Qt::SkipEmptyParts);
    if (!words.isEmpty() && words.front() == "defer") {
        words.pop_front();
    }
    if (words.isEmpty()) {
        return fit;
    }
    const QString align = words.front();
    if (align == "none") {
        fit.stretch = true;
    } else if (align.size() == 8 && align.startsWith('x') && align[4] == 'Y') {
        auto where = [](const QString& w) { return w == "Min" ? 0.0 : w == "Max" ? 1.0 : 0.5; };
        fit.x = where(align.mid(1, 3));
        fit.y = where(align.mid(5, 3));
    }
    fit.slice = words.size() > 1 && words[1] == "slice";
    return fit;
}

// --- the copy Qt reads -------------------------------------------------------------------------

struct Document {
    QByteArray xml;  // as Qt SVG gets it
    Length width, height;
    std::optional<QRectF> view_box;
    Fit fit;
    bool has_text = false;
};

bool is_text_element(const QStringRef& name) {
    for (const char* text : {"text", "tspan", "textArea", "textPath", "tref", "tbreak"}) {
        if (name == QLatin1String(text)) {
            return true;
        }
    }
    return false;
}

// The entities the DTD declares, with the characters each adds when referenced (its value
// expanded in turn), and the sum over all references in the file, before anything is parsed.
void check_entity_budget(const QByteArray& bytes) {
    QXmlStreamReader dtd(bytes);
    while (!dtd.atEnd() && dtd.readNext() != QXmlStreamReader::StartElement &&
           dtd.tokenType() != QXmlStreamReader::DTD) {
    }
    if (dtd.tokenType() != QXmlStreamReader::DTD) {
        return;
    }
    const QXmlStreamEntityDeclarations declarations = dtd.entityDeclarations();
    if (declarations.isEmpty()) {
        return;
    }
    // References are counted in the bytes, so the text must be ASCII-compatible.
    if (bytes.contains('\0')) {
        fail("entities in a document that is not UTF-8");
    }

    QHash<QString, QString> values;
    for (const QXmlStreamEntityDeclaration& d : declarations) {
        if (d.systemId().isEmpty()) {
            values.insert(d.name().toString(), d.value().toString());
        }
    }
    QHash<QString, std::int64_t> sizes;
    // Each reference in `text` to a declared entity, calling `each` with its name.
    auto references = [&](const QString& text, auto&& each) {
        for (int at = text.indexOf('&'); at >= 0; at = text.indexOf('&', at + 1)) {
            const int end = text.indexOf(';', at);
            if (end < 0) {
                break;
            }
            const QString name = text.mid(at + 1, end - at - 1);
            if (values.contains(name)) {
                each(name);
            }
        }
    };
    std::function<std::int64_t(const QString&, int)> expanded = [&](const QString& name,
                                                                    int depth) -> std::int64_t {
        if (const auto known = sizes.find(name); known != sizes.end()) {
            return known.value();
        }
        if (depth > 32) {
            return kMaxEntityExpansion + 1;  // a loop; the reader refuses it too
        }
        std::int64_t size = values.value(name).size();
        references(values.value(name), [&](const QString& inner) {
            size = std::min(size + expanded(inner, depth + 1), kMaxEntityExpansion + 1);
        });
        sizes.insert(name, size);
        return size;
    };
    std::int64_t total = 0;
    references(QString::fromUtf8(bytes), [&](const QString& name) {
        total = std::min(total + expanded(name, 0), kMaxEntityExpansion + 1);
    });
    if (total > kMaxEntityExpansion) {
        fail("its entities expand too far");
    }
}

// The cost of drawing the element tree, <use> references followed: librsvg's limit on
// referenced elements, which a few nested <use> could otherwise multiply without end.
struct Node {
    std::vector<int> children;
    QString use_target;  // the id a <use> names ("#id"), else empty
};

void check_references(const std::vector<Node>& nodes, const QHash<QString, int>& ids) {
    std::vector<std::int64_t> cost(nodes.size(), -1);  // -1 unknown, -2 being counted
    // `depth` counts elements and <use> hops on the way, so a long chain of <use> cannot
    // exhaust the stack.
    std::function<std::int64_t(int, int)> count = [&](int i, int depth) -> std::int64_t {
        if (cost[i] >= 0) {
            return cost[i];
        }
        if (cost[i] == -2) {
            return 0;  // a cycle: Qt SVG draws it once
        }
        if (depth > 4 * kMaxDepth) {
            fail("its references are nested too deep");
        }
        cost[i] = -2;
        std::int64_t sum = 1;
        for (int child : nodes[i].children) {
            sum = std::min(sum + count(child, depth + 1), kMaxReferencedElements + 1);
        }
        if (!nodes[i].use_target.isEmpty()) {
            if (const auto target = ids.find(nodes[i].use_target); target != ids.end()) {
                sum = std::min(sum + count(target.value(), depth + 1), kMaxReferencedElements + 1);
            }
        }
        cost[i] = sum;
        return sum;
    };
    if (!nodes.empty() && count(0, 0) > kMaxReferencedElements) {
        fail("it references too many elements");
    }
}

// The size a data: URL's picture declares (nothing decoded), as Qt SVG would read it; absent when
// that is not known, and the picture is then left out.
std::optional<std::int64_t> embedded_pixels(const QString& url) {
    const int at = url.lastIndexOf(QLatin1String("base64,"));
    if (at < 0) {
        return 0;  // Qt SVG draws only base64 data
    }
    QByteArray data = QByteArray::fromBase64(url.mid(at + 7).toLatin1());
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid()) {
        return std::nullopt;
    }
    return std::int64_t(size.width()) * size.height();
}

Document prepare(std::string_view bytes) {
    const QByteArray input = QByteArray::fromRawData(bytes.data(), int(bytes.size()));
    check_entity_budget(input);

    Document doc;
    QXmlStreamReader in(input);
    QXmlStreamWriter out(&doc.xml);
    out.writeStartDocument();
    std::vector<Node> nodes;
    std::vector<int> open;
    QHash<QString, int> ids;
    std::int64_t embedded = 0;
    const QString xlink = QStringLiteral("http://www.w3.org/1999/xlink");
    while (!in.atEnd()) {
        switch (in.readNext()) {
            case QXmlStreamReader::StartElement: {
                if (open.size() >= size_t(kMaxDepth)) {
                    fail("elements nested too deep");
                }
                if (std::int64_t(nodes.size()) >= kMaxElements) {
                    fail("too many elements");
                }
                const bool root = nodes.empty();
                if (root && in.name() != QLatin1String("svg")) {
                    fail("the root element is not <svg>");
                }
                const int index = int(nodes.size());
                nodes.emplace_back();
                if (!open.empty()) {
                    nodes[open.back()].children.push_back(index);
                }
                open.push_back(index);

                const QXmlStreamAttributes attributes = in.attributes();
                if (root) {
                    doc.width = parse_length(attributes.value("width"));
                    doc.height = parse_length(attributes.value("height"));
                    doc.view_box = parse_view_box(attributes.value("viewBox"));
                    doc.fit = parse_fit(attributes.value("preserveAspectRatio"));
                }
                doc.has_text = doc.has_text || is_text_element(in.name());
                const bool image = in.name() == QLatin1String("image");
                const bool use = in.name() == QLatin1String("use");

                out.writeStartElement(in.qualifiedName().toString());
                bool declares_xlink = false;
                for (const QXmlStreamNamespaceDeclaration& ns : in.namespaceDeclarations()) {
                    const QString prefix = ns.prefix().toString();
                    declares_xlink = declares_xlink || prefix == QLatin1String("xlink");
                    out.writeAttribute(prefix.isEmpty() ? "xmlns" : "xmlns:" + prefix,
                                       ns.namespaceUri().toString());
                }
                // Qt SVG reads links only as xlink:href; the prefix is declared for it.
                if (root && !declares_xlink) {
                    out.writeAttribute("xmlns:xlink", xlink);
                }
                // A link as href (which wins) or xlink:href, written once.
                std::optional<QString> link;
                for (const QXmlStreamAttribute& a : attributes) {
                    if (a.name() == QLatin1String("id")) {
                        ids.insert(a.value().toString(), index);
                    }
                    if (a.name() == QLatin1String("href") && a.namespaceUri().isEmpty()) {
                        link = a.value().trimmed().toString();
                    } else if (a.name() == QLatin1String("href") && a.namespaceUri() == xlink) {
                        if (!link) {
                            link = a.value().trimmed().toString();
                        }
                    } else {
                        out.writeAttribute(a.qualifiedName().toString(), a.value().toString());
                    }
                }
                if (link && use && link->startsWith('#')) {
                    nodes[index].use_target = link->mid(1);
                }
                if (link && image) {
                    const auto pixels = link->startsWith(QLatin1String("data:"))
                                            ? embedded_pixels(*link)
                                            : std::nullopt;  // outside the file: never read
                    if (!pixels) {
                        link.reset();
                    }
                    embedded += pixels.value_or(0);
                    if (embedded > MAX_PICTURE_PIXELS) {
                        fail("the pictures it carries are too large");
                    }
                }
                if (link) {
                    out.writeAttribute("xlink:href", *link);
                }
                break;
            }
            case QXmlStreamReader::EndElement:
                open.pop_back();
                out.writeEndElement();
                break;
            case QXmlStreamReader::Characters:
                if (in.isCDATA()) {
                    out.writeCDATA(in.text().toString());
                } else {
                    out.writeCharacters(in.text().toString());
                }
                break;
            default:  // the DTD, unexpanded references, comments, processing instructions
                break;
        }
    }
    if (in.hasError()) {
        fail(in.errorString().toStdString());
    }
    if (nodes.empty()) {
        fail("no <svg> element");
    }
    out.writeEndDocument();
    check_references(nodes, ids);
    return doc;
}

// --- size --------------------------------------------------------------------------------------

// libvips' rules (svgload.c, natural size) over librsvg 2.54's intrinsic dimensions: both
// lengths absolute, they are the size; otherwise an absolute one with the viewBox's proportions,
// or the viewBox. Absent when none of these serves: the drawing's extent decides then.
std::optional<QSizeF> declared_size(const Document& doc) {
    if (!doc.width.percent && !doc.height.percent) {
        return QSizeF(doc.width.value, doc.height.value);
    }
    double width = doc.width.percent ? 0 : doc.width.value;
    double height = doc.height.percent ? 0 : doc.height.value;
    if (const auto& vb = doc.view_box) {
        if (width > 0 && height <= 0) {
            height = width * vb->height() / vb->width();
        } else if (height > 0 && width <= 0) {
            width = height * vb->width() / vb->height();
        } else if (width <= 0 && height <= 0) {
            width = vb->width(), height = vb->height();
        }
    }
    if (width > 0 && height > 0) {
        return QSizeF(width, height);
    }
    return std::nullopt;
}

// Rounded as libvips rounds, clamped first so that any size reaches the limit; refused below
// half a pixel and beyond MAX_PICTURE_PIXELS.
QSize checked_size(const QSizeF& natural) {
    if (!(natural.width() >= 0.5 && natural.height() >= 0.5)) {
        fail("bad dimensions");
    }
    auto round = [](double v) { return std::int64_t(std::min(v, 1e9) + 0.5); };
    check_pixel_limit(round(natural.width()), round(natural.height()));
    return {int(round(natural.width())), int(round(natural.height()))};
}

// --- drawing -----------------------------------------------------------------------------------

// What the tiles are drawn from; freed with the image.
struct Source {
    std::mutex lock;  // one tile at a time: a renderer is not reentrant
    QSvgRenderer renderer;
    QRectF target;  // where the viewBox lands in the picture
};

int draw_tile(VipsRegion* region, void*, void* a, void*, gboolean*) {
    auto* source = static_cast<Source*>(a);
    const VipsRect& r = region->valid;
    auto* memory = reinterpret_cast<uchar*>(VIPS_REGION_ADDR(region, r.left, r.top));
    const int stride = int(VIPS_REGION_LSKIP(region));
    {
        QImage tile(memory, r.width, r.height, stride, QImage::Format_ARGB32_Premultiplied);
        tile.fill(Qt::transparent);
        const std::lock_guard<std::mutex> hold(source->lock);
        QPainter painter(&tile);
        painter.translate(-r.left, -r.top);
        source->renderer.render(&painter, source->target);
    }
    // Premultiplied BGRA (little-endian ARGB32) to straight RGBA, in place.
    for (int y = 0; y < r.height; ++y) {
        uchar* p = memory + std::ptrdiff_t(y) * stride;
        for (int x = 0; x < r.width; ++x, p += 4) {
            const unsigned alpha = p[3];
            const unsigned b = p[0], g = p[1], red = p[2];
            if (alpha == 0) {
                p[0] = p[1] = p[2] = 0;
            } else {
                p[0] = uchar(std::min(255u, (red * 255 + alpha / 2) / alpha));
                p[1] = uchar(std::min(255u, (g * 255 + alpha / 2) / alpha));
                p[2] = uchar(std::min(255u, (b * 255 + alpha / 2) / alpha));
            }
        }
    }
    return 0;
}

void free_source(VipsObject*, gpointer source) { delete static_cast<Source*>(source); }

}  // namespace

DrawnSvg decode_svg(std::string_view bytes, const DrawSize& draw_size) {
    static std::once_flag quiet;
    // Qt SVG reports each attribute it does not know on stderr; the log has its own format.
    std::call_once(quiet, [] { QLoggingCategory::setFilterRules("qt.svg*=false"); });

    const Document doc = prepare(bytes);
    // Text needs Qt's font database, which only an application object brings; without one Qt
    // would end the process.
    if (doc.has_text && !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        fail("text cannot be drawn in a process without a Qt application");
    }

    // A declared size is checked before Qt SVG reads the document.
    const std::optional<QSizeF> declared = declared_size(doc);
    if (declared) {
        checked_size(*declared);
    }
    auto source = std::make_unique<Source>();
    source->renderer.setFramesPerSecond(0);  // no animation timer
    if (!source->renderer.load(doc.xml)) {
        fail("Qt SVG cannot read the document");
    }
    // Without a viewBox the renderer's is the drawing's bounds.
    const QSize size = checked_size(declared.value_or(source->renderer.viewBoxF().size()));
    const int width = size.width();
    const int height = size.height();
    // Laid out at the declared size, drawn at the asked one: the layout scaled as a whole.
    const PixelSize own{width, height};
    const PixelSize drawn_size = draw_size ? draw_size(own) : own;
    const bool rescaled = drawn_size != own && drawn_size.width > 0 && drawn_size.height > 0;
    if (rescaled) {
        check_pixel_limit(drawn_size.width, drawn_size.height);
    }
    const int out_width = rescaled ? int(drawn_size.width) : width;
    const int out_height = rescaled ? int(drawn_size.height) : height;
    const double sx = double(out_width) / width, sy = double(out_height) / height;

    // The viewBox fitted into the picture as preserveAspectRatio says; without one, user units
    // are pixels from the top-left corner.
    const QRectF picture(0, 0, width, height);
    if (const auto& vb = doc.view_box) {
        source->renderer.setViewBox(*vb);
        if (doc.fit.stretch) {
            source->target = picture;
        } else {
            const double sx = width / vb->width(), sy = height / vb->height();
            const double s = doc.fit.slice ? std::max(sx, sy) : std::min(sx, sy);
            const double w = vb->width() * s, h = vb->height() * s;
            source->target = QRectF((width - w) * doc.fit.x, (height - h) * doc.fit.y, w, h);
        }
    } else {
        source->renderer.setViewBox(picture);
        source->target = picture;
    }
    const QRectF& t = source->target;
    source->target = QRectF(t.x() * sx, t.y() * sy, t.width() * sx, t.height() * sy);

    VipsImage* drawn = vips_image_new();
    vips_image_init_fields(drawn, out_width, out_height, 4, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, kDpi / 25.4, kDpi / 25.4);
    Source* owned = source.release();
    g_signal_connect(drawn, "close", G_CALLBACK(free_source), owned);
    VipsImage* cached = nullptr;
    if (vips_image_pipelinev(drawn, VIPS_DEMAND_STYLE_SMALLTILE, nullptr) ||
        vips_image_generate(drawn, nullptr, draw_tile, nullptr, owned, nullptr) ||
        vips_tilecache(drawn, &cached, "tile_width", kTile, "tile_height", kTile, "max_tiles",
                       2 * (1 + out_width / kTile), nullptr)) {
        g_object_unref(drawn);
        const std::string error = vips_error_buffer();
        vips_error_clear();
        fail(error);
    }
    g_object_unref(drawn);  // the cache holds it
    return {vips::VImage(cached), own};
}

}  // namespace imaging::detail

namespace imaging {

struct MainThreadSetup::State {
    int argc = 1;
    char name[16] = "veltrano";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QGuiApplication> application;
};

MainThreadSetup::MainThreadSetup() : state_(std::make_unique<State>()) {
    if (!QCoreApplication::instance()) {
        state_->application = std::make_unique<QGuiApplication>(state_->argc, state_->argv);
    }
}

MainThreadSetup::~MainThreadSetup() = default;

}  // namespace imaging
