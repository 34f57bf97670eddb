/*
 * Maps the name of a worksheet's child element to its place in the sequence that SpreadsheetML
 * requires, so that the positions of two elements can be compared as numbers.
 */
#include "xlsx/format.h"

#include <iterator>

namespace xlsx::detail {

// The place in the table is the answer, so the order of the entries is the data: moving or
// inserting one changes the number of those after it. For example, sheetData gives 6, hyperlinks
// 19 and drawing 30, so hyperlinks have to stand between the other two. The name is passed without
// its prefix and has to match exactly, including case.
int worksheet_order(std::string_view local) {
    static constexpr std::string_view ORDER[] = {"sheetPr",
                                                 "dimension",
                                                 "sheetViews",
                                                 "sheetFormatPr",
                                                 "cols",
                                                 "sheetData",
                                                 "sheetCalcPr",
                                                 "sheetProtection",
                                                 "protectedRanges",
                                                 "scenarios",
                                                 "autoFilter",
                                                 "sortState",
                                                 "dataConsolidate",
                                                 "customSheetViews",
                                                 "mergeCells",
                                                 "phoneticPr",
                                                 "conditionalFormatting",
                                                 "dataValidations",
                                                 "hyperlinks",
                                                 "printOptions",
                                                 "pageMargins",
                                                 "pageSetup",
                                                 "headerFooter",
                                                 "rowBreaks",
                                                 "colBreaks",
                                                 "customProperties",
                                                 "cellWatches",
                                                 "ignoredErrors",
                                                 "smartTags",
                                                 "drawing",
                                                 "legacyDrawing",
                                                 "legacyDrawingHF",
                                                 "drawingHF",
                                                 "picture",
                                                 "oleObjects",
                                                 "controls",
                                                 "webPublishItems",
                                                 "tableParts",
                                                 "extLst"};
    // The table's size is cast because the index is an int, like the result, and comparing it with
    // an unsigned size would mix signs.
    for (int i = 0; i < static_cast<int>(std::size(ORDER)); ++i) {
        if (local == ORDER[i]) {
            // Counting from 1 keeps 0 free for names the table does not hold.
            return i + 1;
        }
    }
    // An unknown name gives 0, which is lower than every real position, so a caller has to test
    // for it before comparing; otherwise the element would seem to belong before sheetPr.
    return 0;
}

}  // namespace xlsx::detail
