#pragma once
// Reads a workbook's pictures with LibreOffice (soffice, headless), a reader that is not ours: the
// workbook is converted to OpenDocument, whose content lists every picture each sheet shows.
#include <filesystem>
#include <string>
#include <vector>

namespace xlsx_fixtures {

// Whether soffice was found at configure time.
bool have_libreoffice();

struct LibreOfficeSheet {
    std::string title;
    std::vector<std::string> pictures;  // the bytes of each picture shown, in document order
};

// Sheet by sheet; the converted file and LibreOffice's profile go to `scratch`. Throws when
// soffice is missing, fails, or names a picture its file does not hold.
std::vector<LibreOfficeSheet> libreoffice_pictures(const std::filesystem::path& workbook,
                                                   const std::filesystem::path& scratch);

}  // namespace xlsx_fixtures
