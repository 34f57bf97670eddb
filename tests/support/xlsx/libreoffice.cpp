/*
 * Has LibreOffice convert a workbook to ODS and collects the pictures that the result shows on
 * each sheet. The converted file is opened as a zip, its content.xml gives the tables and image
 * references, and each reference is looked up among the entries.
 */
#include "xlsx/libreoffice.h"

#include <map>
#include <pugixml.hpp>
#include <stdexcept>

#include "core/paths.h"
#include "xlsx/command.h"
#include "xlsx/fixtures.h"

namespace xlsx_fixtures {

bool have_libreoffice() { return !std::string(VELTRANO_SOFFICE).empty(); }

std::vector<LibreOfficeSheet> libreoffice_pictures(const std::filesystem::path& workbook,
                                                   const std::filesystem::path& scratch) {
    if (!have_libreoffice()) {
        throw std::runtime_error("no soffice was found at configure time");
    }
    const auto out = scratch / "libreoffice";
    std::filesystem::create_directories(out);
    // A profile of its own, so that runs side by side do not wait for each other's.
    const std::string profile =
        "file://" + core::to_utf8(std::filesystem::absolute(out / "profile"));
    const std::string command =
        shell_quote(VELTRANO_SOFFICE) +
        " --headless --norestore -env:UserInstallation=" + shell_quote(profile) +
        " --convert-to ods --outdir " + shell_quote(core::to_utf8(out)) + " " +
        shell_quote(core::to_utf8(workbook));
    std::string output;
    const auto converted = out / core::to_path(core::to_utf8(workbook.stem()) + ".ods");
    // The exit status alone does not prove that a file was written, so the expected output,
    // book.ods for book.xlsx, must exist too.
    if (run_command(command, output) != 0 || !std::filesystem::exists(converted)) {
        throw std::runtime_error("LibreOffice could not read " + core::to_utf8(workbook) + ":\n" +
                                 output);
    }

    std::map<std::string, std::string> entries;
    for (auto& [name, content] : read_entries(converted)) {
        entries[name] = std::move(content);
    }
    pugi::xml_document content;
    // A missing content.xml becomes an empty string here, which load_buffer rejects, so that case
    // throws below as well.
    const std::string& xml = entries["content.xml"];
    if (!content.load_buffer(xml.data(), xml.size())) {
        throw std::runtime_error("LibreOffice wrote no readable content.xml");
    }
    std::vector<LibreOfficeSheet> sheets;
    // pugixml does not resolve namespaces, so prefixes are matched as literal text.
    for (const auto& found : content.select_nodes("//table:table")) {
        LibreOfficeSheet sheet;
        sheet.title = found.node().attribute("table:name").value();
        // The leading dot keeps the search inside this table; without it every sheet would get the
        // whole document's pictures.
        for (const auto& image : found.node().select_nodes(".//draw:image")) {
            const std::string href = image.node().attribute("xlink:href").value();
            const auto entry = entries.find(href);
            if (entry == entries.end() || entry->second.empty()) {
                throw std::runtime_error("LibreOffice shows a picture it does not hold: " + href);
            }
            // Copied, not moved, since several images may refer to one entry.
            sheet.pictures.push_back(entry->second);
        }
        // A sheet without pictures is kept with an empty list.
        sheets.push_back(std::move(sheet));
    }
    return sheets;
}

}  // namespace xlsx_fixtures
