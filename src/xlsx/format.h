#pragma once
// The vocabulary of the file format in one place: namespaces in both forms (transitional and
// strict), relationship and content types, the sheet's limits and the order of a worksheet's
// children.
#include <cstdint>
#include <string>
#include <string_view>

namespace xlsx::detail {

inline constexpr std::uint32_t MAX_ROW = 1048576;
inline constexpr std::uint32_t MAX_COLUMN = 16384;

inline constexpr std::string_view MAIN_NS =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view STRICT_MAIN_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view RELATIONSHIPS_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view STRICT_RELATIONSHIPS_NS =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view DRAWING_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
inline constexpr std::string_view STRICT_DRAWING_NS =
    "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing";
inline constexpr std::string_view DRAWINGML_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view STRICT_DRAWINGML_NS = "http://purl.oclc.org/ooxml/drawingml/main";
// The package's own relationships parts have one namespace in both forms.
inline constexpr std::string_view PACKAGE_RELATIONSHIPS_NS =
    "http://schemas.openxmlformats.org/package/2006/relationships";

inline constexpr std::string_view DRAWING_CONTENT_TYPE =
    "application/vnd.openxmlformats-officedocument.drawing+xml";

// Excel's in-cell pictures: rich values named by value metadata. The parts, their relationship
// types from the workbook and their content types, as Excel writes them.
inline constexpr std::string_view RICH_DATA_NS =
    "http://schemas.microsoft.com/office/spreadsheetml/2017/richdata";
inline constexpr std::string_view RICH_DATA2_NS =
    "http://schemas.microsoft.com/office/spreadsheetml/2017/richdata2";
inline constexpr std::string_view RICH_VALUE_REL_NS =
    "http://schemas.microsoft.com/office/spreadsheetml/2022/richvaluerel";
// The extension of a futureMetadata block that names a rich value.
inline constexpr std::string_view RICH_VALUE_BLOCK_URI = "{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}";
inline constexpr std::string_view METADATA_REL_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sheetMetadata";
inline constexpr std::string_view RICH_VALUE_REL_TYPE =
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue";
inline constexpr std::string_view RICH_STRUCTURE_REL_TYPE =
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueStructure";
inline constexpr std::string_view RICH_TYPES_REL_TYPE =
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueTypes";
inline constexpr std::string_view RICH_RELS_REL_TYPE =
    "http://schemas.microsoft.com/office/2022/10/relationships/richValueRel";
inline constexpr std::string_view METADATA_CONTENT_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml";
inline constexpr std::string_view RICH_VALUE_CONTENT_TYPE =
    "application/vnd.ms-excel.rdrichvalue+xml";
inline constexpr std::string_view RICH_STRUCTURE_CONTENT_TYPE =
    "application/vnd.ms-excel.rdrichvaluestructure+xml";
inline constexpr std::string_view RICH_TYPES_CONTENT_TYPE =
    "application/vnd.ms-excel.rdrichvaluetypes+xml";
inline constexpr std::string_view RICH_RELS_CONTENT_TYPE =
    "application/vnd.ms-excel.richvaluerel+xml";

// WPS's cell pictures: a DISPIMG formula naming a picture of the workbook's cell-image part.
inline constexpr std::string_view CELL_IMAGES_NS =
    "http://www.wps.cn/officeDocument/2017/etCustomData";
inline constexpr std::string_view CELL_IMAGES_REL_TYPE =
    "http://www.wps.cn/officeDocument/2020/cellImage";
inline constexpr std::string_view CELL_IMAGES_CONTENT_TYPE =
    "application/vnd.wps-officedocument.cellimage+xml";

inline bool is_main_namespace(std::string_view uri) {
    return uri == MAIN_NS || uri == STRICT_MAIN_NS;
}
inline bool is_relationship_namespace(std::string_view uri) {
    return uri == RELATIONSHIPS_NS || uri == STRICT_RELATIONSHIPS_NS;
}
inline std::string_view relationships_namespace(bool strict) {
    return strict ? STRICT_RELATIONSHIPS_NS : RELATIONSHIPS_NS;
}
// A relationship type by its last segment ("image", "drawing") in the document's form.
inline std::string relationship_type(bool strict, std::string_view last_segment) {
    return std::string(relationships_namespace(strict)) + "/" + std::string(last_segment);
}

// Position of a worksheet child in the order a worksheet's children must follow, as written out
// in format.cpp (1-based), 0 for an element that has no place in it. Excel reports a file whose
// children are out of this order as damaged.
int worksheet_order(std::string_view local);
inline constexpr int ORDER_SHEET_VIEWS = 3;
inline constexpr int ORDER_COLS = 5;
inline constexpr int ORDER_DRAWING = 30;
inline constexpr int ORDER_OLE_OBJECTS = 35;

// Whether a part's first bytes say it is stored as UTF-16 (a byte-order mark, or a zero byte in
// the first two, which UTF-8 markup never has).
inline bool looks_like_utf16(std::string_view head) {
    if (head.size() < 2) {
        return false;
    }
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || b0 == 0 || b1 == 0;
}

}  // namespace xlsx::detail
