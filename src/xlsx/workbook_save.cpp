// Saving a workbook: the plan of new and re-streamed parts, the archive written beside the target
// and renamed into place.
#include "xlsx/workbook.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <set>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/rename.h"
#include "core/text.h"
#include "xlsx/book_state.h"
#include "xlsx/drawing.h"
#include "xlsx/edited_part_source.h"
#include "xlsx/format.h"
#include "xlsx/media_index.h"
#include "xlsx/relationships.h"
#include "xlsx/save_plan.h"
#include "xlsx/sheet_rewrite.h"
#include "xlsx/stored_part.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

// Adds relationship markup for `part` on top of whatever the plan already holds. A relationships
// part stored in the package goes to plan.replaced under its entry name; one that the package
// lacks goes to plan.added, created by the first call and extended by later ones.
void add_relationships(const Package& package, SavePlan& plan, const std::string& part,
                       const std::string& elements_for_new) {
    const std::string rels = rels_part_of(part);
    if (const auto index = package.find(rels)) {
        const std::string& name = package.name(*index);
        auto it = plan.replaced.find(name);
        // The planned text comes before the stored one: reading the package again would drop the
        // relationships added earlier in this save.
        std::string current = it != plan.replaced.end() ? it->second : package.read(*index);
        plan.replaced[name] = insert_before_root_end(std::move(current), elements_for_new);
    } else {
        auto it = plan.added.find(rels);
        if (it == plan.added.end()) {
            plan.take(rels);
            plan.added[rels] = new_relationships(elements_for_new);
        } else {
            it->second = insert_before_root_end(std::move(it->second), elements_for_new);
        }
    }
}

// Produces two results that belong together: the item joins `rels`, so later lookups in the same
// save see it, and its markup is appended to `elements`. Nothing reaches the plan until the caller
// passes `elements` to add_relationships.
std::string append_relationship(RelationshipsPart& rels, std::string& elements,
                                std::string_view type, std::string_view from, std::string_view to) {
    Relationship rel;
    rel.id = new_relationship_id(rels);
    rel.type = type;
    rel.target = relative_target(from, to);
    elements += relationship_markup(rels.root_prefix, rel.id, rel.type, rel.target);
    // Copied before the move below, after which rel.id no longer holds a dependable value.
    std::string id = rel.id;
    rels.items.push_back(std::move(rel));
    return id;
}

// The id comes from the list cached in the plan, not from a fresh read, so several calls in one
// save build on each other. The markup is then added to the workbook's relationships part.
std::string add_workbook_relationship(const BookState& book, SavePlan& plan, std::string_view type,
                                      const std::string& target) {
    std::string elements;
    std::string id = append_relationship(workbook_relationships(book, plan), elements, type,
                                         book.workbook_part, target);
    add_relationships(*book.package, plan, book.workbook_part, elements);
    return id;
}

// Read from the package on first use and kept in the plan for the rest of the save. Callers get a
// reference to that one list, so what they append is visible to the next caller.
RelationshipsPart& workbook_relationships(const BookState& book, SavePlan& plan) {
    if (!plan.workbook_rels) {
        plan.workbook_rels = read_relationships(*book.package, book.workbook_part);
    }
    return *plan.workbook_rels;
}

// The type must match in full. A relationship whose target is not in the package is passed over
// rather than reported, and a part that is only planned in this save is not found, because the
// lookup goes to the package.
std::optional<std::string> workbook_related_part(const BookState& book, SavePlan& plan,
                                                 std::string_view type) {
    for (const Relationship& rel : workbook_relationships(book, plan).items) {
        if (rel.type != type || rel.external) {
            continue;
        }
        if (const auto index = find_target(*book.package, book.workbook_part, rel.target)) {
            return book.package->name(*index);
        }
    }
    return std::nullopt;
}

// Sets the whole content of a part, replacing what an earlier call planned. For a part already in
// the package `content_type` is not used: only a new part gets an override.
void put_part(const Package& package, SavePlan& plan, const std::string& part, std::string content,
              std::string_view content_type) {
    if (const auto index = package.find(part)) {
        plan.replaced[package.name(*index)] = std::move(content);
        return;
    }
    // The name is claimed and the override added on the first call only; a repeated call for the
    // same new part changes just its content, so no second override appears.
    if (plan.added.find(part) == plan.added.end()) {
        plan.take(part);
        plan.overrides.emplace_back("/" + part, std::string(content_type));
    }
    plan.added[part] = std::move(content);
}

}  // namespace xlsx::detail

namespace xlsx {

using namespace detail;

namespace {

// Handles the floating pictures of one sheet; those in cells go through plan_cell_picture_media.
// `sheet_number` is the sheet's index in book.states, under which plan_save later looks up the id
// of a new drawing.
void plan_pictures(const Package& package, bool strict, SheetState& sheet, std::size_t sheet_number,
                   MediaIndex& media, SavePlan& plan) {
    std::vector<const PictureEdit*> pictures;
    for (const PictureEdit& picture : sheet.edits.pictures) {
        if (picture.placement == Placement::Floating) {
            pictures.push_back(&picture);
        }
    }
    if (pictures.empty()) {
        // Leaving here keeps a sheet without floating pictures from getting an empty drawing part.
        return;
    }
    std::string drawing_part = sheet.drawing_part;
    if (!sheet.drawing_index) {
        drawing_part = plan.unique_name("xl/drawings/drawing", "xml");
    }
    // Sheets may share a drawing part: later sheets build on what earlier ones added.
    auto known = plan.drawings.find(drawing_part);
    // The first sheet to use a drawing creates its entry, and the stored relationships are read
    // then. A later sheet on the same drawing finds the ids that were already handed out.
    if (known == plan.drawings.end()) {
        known = plan.drawings.emplace(drawing_part, PlannedDrawing{}).first;
        if (sheet.drawing_index) {
            known->second.rels = read_relationships(package, drawing_part);
        }
    }
    PlannedDrawing& drawing = known->second;

    // One anchor per picture, one relationship per media part.
    std::vector<NewPicture> entries;
    std::string rel_elements;
    for (const PictureEdit* picture : pictures) {
        const std::string part = media.part_for(*picture, plan);
        // A picture placed ten times in one drawing gets ten anchors but one relationship. The map
        // starts empty for each save, so it knows the relationships added now, not those already
        // stored in the drawing.
        auto rel = drawing.image_rels.find(part);
        if (rel == drawing.image_rels.end()) {
            std::string id = append_relationship(
                drawing.rels, rel_elements, relationship_type(strict, "image"), drawing_part, part);
            rel = drawing.image_rels.emplace(part, std::move(id)).first;
        }
        entries.push_back({picture, rel->second});
    }
    if (sheet.drawing_index) {
        // When another sheet has already extended this drawing, its planned text is the base;
        // starting from the stored part would lose the earlier anchors.
        const auto earlier = plan.replaced.find(drawing_part);
        plan.replaced[drawing_part] = append_to_drawing(
            earlier != plan.replaced.end() ? earlier->second : package.read(*sheet.drawing_index),
            entries, strict);
    } else {
        // A new drawing needs three things besides its content: an override for its content type,
        // a relationship from the sheet, and that relationship's id in new_drawing_rel, from which
        // the sheet's markup is given its reference to the drawing.
        plan.added[drawing_part] = new_drawing(entries, strict);
        plan.overrides.emplace_back("/" + drawing_part, std::string(DRAWING_CONTENT_TYPE));
        // Works on a copy, so the relationships loaded with the sheet stay as they are in the
        // package.
        RelationshipsPart sheet_rels{sheet.rels, sheet.rels_prefix, {}, 0};
        std::string sheet_elements;
        plan.new_drawing_rel[sheet_number] =
            append_relationship(sheet_rels, sheet_elements, relationship_type(strict, "drawing"),
                                sheet.part, drawing_part);
        add_relationships(package, plan, sheet.part, sheet_elements);
    }
    add_relationships(package, plan, drawing_part, rel_elements);
}

// The pictures that are their cells' values, sheet by sheet in row-major order, by form.
std::map<Placement, std::vector<InCellPicture>> plan_cell_picture_media(BookState& book,
                                                                        MediaIndex& media,
                                                                        SavePlan& plan) {
    std::map<Placement, std::vector<InCellPicture>> by_form;
    for (std::size_t i = 0; i < book.states.size(); ++i) {
        const SheetEdits& edits = book.states[i]->edits;
        // Only pictures that cell_pictures still names are planned. An in-cell picture left in
        // edits.pictures without such an entry gets no media part here.
        for (const auto& [key, index] : edits.cell_pictures) {
            const PictureEdit& picture = edits.pictures[index];
            by_form[picture.placement].push_back({i, &picture, media.part_for(picture, plan)});
        }
    }
    return by_form;
}

// Reads plan.formats and plan.overrides, so it has to run after the steps that fill them. With
// both empty the content types part is left alone and copied.
void plan_content_types(const Package& package, SavePlan& plan) {
    if (plan.formats.empty() && plan.overrides.empty()) {
        return;
    }
    const auto index = package.find("[Content_Types].xml");
    if (!index) {
        throw Error("the workbook is damaged: it has no [Content_Types].xml");
    }
    const std::string stored = package.read(*index);
    std::vector<std::pair<std::string, std::string>> overrides = plan.overrides;
    // Must come before the elements are built: both the returned text and the list of overrides
    // handed to it are used below.
    const std::string content = reconcile_overrides(package, stored, overrides);
    pugi::xml_document document;
    if (!document.load_buffer(content.data(), content.size())) {
        throw Error("the workbook is damaged: malformed XML in [Content_Types].xml");
    }
    std::set<std::string> defaults;
    for (const auto& node : document.document_element().children()) {
        if (local_name(node.name()) == "Default") {
            // Extensions are compared in lower case: a stored "PNG" is entered as "png", so no
            // second default is added for it.
            defaults.insert(core::ascii_lower(node.attribute("Extension").value()));
        }
    }
    // The new elements carry the root's own prefix, so they fall into the same namespace as the
    // stored ones.
    const std::string prefix = name_prefix(document.document_element().name());
    std::string elements;
    for (const core::PictureFormat format : plan.formats) {
        const std::string extension(extension_of(format));
        if (defaults.count(extension)) {
            continue;
        }
        elements += "<" + prefix + "Default Extension=\"" + extension + "\" ContentType=\"" +
                    std::string(content_type_of(format)) + "\"/>";
    }
    for (const auto& [part, type] : overrides) {
        elements += "<" + prefix + "Override PartName=\"" + escape_xml(part) + "\" ContentType=\"" +
                    type + "\"/>";
    }
    // The text can differ from the stored part even when no element is added, and must be written
    // then too.
    if (!elements.empty() || content != stored) {
        plan.replaced[package.name(*index)] = insert_before_root_end(content, elements);
    }
}

// Atomic, so that saves running at the same time in one process get different numbers.
std::atomic<unsigned> temp_counter{0};

// A short name of its own rather than one built from the target's: a target whose name just fits
// the file system's limit must not fail for its temporary file.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    // The salt is drawn once per process and keeps processes apart, while the counter keeps saves
    // apart. Salt 1a2b with counter 2 gives ".~00001a2b2.tmp".
    static const unsigned salt = std::random_device{}();
    char name[48];
    std::snprintf(name, sizeof name, ".~%08x%u.tmp", salt, temp_counter++);
    // The same folder as the target, so the final rename does not have to cross file systems.
    return target.parent_path() / core::to_path(name);
}

// libzip takes names as UTF-8 on every platform (on Windows it opens them as UTF-16).
zip_source_t* file_source(const std::filesystem::path& path, zip_error_t* error) {
    // Offset 0 and length -1 take in the whole file.
    return zip_source_file_create(core::to_utf8(core::system_path(path)).c_str(), 0, -1, error);
}

// The system's reason behind a libzip failure, when there is one.
std::error_code system_reason(const zip_error_t* error) {
    // Only errors of this type carry a system error number; for the others an empty code is
    // returned and the caller's text has to explain the failure.
    if (zip_error_system_type(error) != ZIP_ET_SYS) {
        return {};
    }
    return {zip_error_code_system(error), std::generic_category()};
}

// Removes the temporary file unless the save got as far as renaming it.
struct TempFile {
    std::filesystem::path path;
    bool keep = false;
    ~TempFile() {
        if (!keep) {
            // The overload with an error code is used because this runs in a destructor, possibly
            // while another exception is on its way.
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

}  // namespace

namespace {

// Frees an archive that was not closed: nothing of it is written.
struct DiscardArchive {
    // Also covers a failed zip_close, which leaves the archive allocated and in the caller's
    // hands.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, DiscardArchive>;

// Records the time of each step of a save, when asked to.
class StageClock {
  public:
    explicit StageClock(std::vector<SaveStage>* stages) : stages_(stages) {}
    // Each lap covers the time since the previous one, or since the clock was built for the first,
    // so every step must be followed by its own lap or its time is counted in the next.
    void lap(const char* name) {
        if (!stages_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        stages_->push_back({name, std::chrono::duration<double>(now - last_).count()});
        last_ = now;
    }

  private:
    std::vector<SaveStage>* stages_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Every entry of the result: new content, parts re-streamed through an editor, copies.
SavePlan plan_save(BookState& book, StageClock& clock) {
    // Nothing is written here: the plan gathers content and stream sources, and write_archive
    // turns them into entries. Drawings and in-cell pictures are planned before the sheets, whose
    // rewrites need the relationship ids and cell values those steps leave in the plan.
    const Package& package = *book.package;
    SavePlan plan;
    for (std::size_t i = 0; i < package.entry_count(); ++i) {
        // Filled before any new name is chosen, and in lower case, because part names that differ
        // only in case count as the same part.
        plan.taken.insert(core::ascii_lower(package.name(i)));
    }
    // One index for every form: a picture shown both over a cell and in one is stored once.
    MediaIndex media;
    for (std::size_t i = 0; i < book.states.size(); ++i) {
        plan_pictures(package, book.strict, *book.states[i], i, media, plan);
    }
    clock.lap("drawings");
    const auto in_cell = plan_cell_picture_media(book, media, plan);
    if (const auto excel = in_cell.find(Placement::Excel); excel != in_cell.end()) {
        plan_rich_values(book, plan, excel->second);
    }
    if (const auto wps = in_cell.find(Placement::Wps); wps != in_cell.end()) {
        plan_cell_images(book, plan, wps->second);
    }
    clock.lap("in-cell");
    // Placed after both kinds of pictures, since each can bring in new parts or formats that have
    // to be declared.
    plan_content_types(package, plan);
    clock.lap("content-types");

    for (std::size_t i = 0; i < book.states.size(); ++i) {
        SheetState& sheet = *book.states[i];
        const auto drawing = plan.new_drawing_rel.find(i);
        // A sheet skipped here has no entry in plan.edited, so unless other content was planned
        // for it, write_archive copies it in its compressed form.
        if (!sheet.edits.sheet_xml_changes(sheet.drawing_index.has_value())) {
            continue;
        }
        if (!sheet.scan.utf8) {
            throw Error("cannot save the workbook: the sheet \"" + sheet.title +
                        "\" is stored as UTF-16, which this program cannot edit");
        }
        SheetRewrite rewrite;
        rewrite.edits = &sheet.edits;
        rewrite.chartsheet = sheet.chartsheet;
        rewrite.strict = book.strict;
        // The editor is given either the row spans of a sheet stored in order or, below, the
        // recorded positions and rows of one that is not, never both.
        if (sheet.scan.in_order && !sheet.scan.row_spans.empty()) {
            rewrite.row_spans = &sheet.scan.row_spans;
        }
        if (!sheet.scan.in_order) {
            rewrite.stored_positions = &sheet.scan.stored_positions;
            rewrite.stored_rows = &sheet.scan.stored_rows;
        }
        if (drawing != plan.new_drawing_rel.end()) {
            rewrite.new_drawing_rel_id = drawing->second;
        }
        if (const auto values = plan.cell_values.find(i); values != plan.cell_values.end()) {
            rewrite.cell_values = &values->second;
        }
        const std::string part = sheet.part;
        // The lambda copies `part` and `rewrite`, as it can run long after this loop. The pointers
        // inside `rewrite` lead into the sheet's edits and scan and into plan.cell_values, so the
        // book and the plan must both live until the archive is closed.
        plan.edited[sheet.part] = std::make_unique<EditedPartSource>(
            package, sheet.index, [part, rewrite] { return make_sheet_editor(part, rewrite); });
    }
    // Without a chosen tab the workbook part gets no editor.
    if (book.active_tab) {
        const std::string part = book.workbook_part;
        const std::size_t tab = *book.active_tab;
        plan.edited[part] = std::make_unique<EditedPartSource>(
            package, book.workbook_index, [part, tab] { return make_workbook_editor(part, tab); });
    }
    return plan;
}

// The source belongs to the archive once opening succeeds, so it is freed here only when opening
// failed. The truncate flag makes the archive start empty whatever the file holds.
ArchivePtr create_archive(const std::filesystem::path& file, const std::string& target_text) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = file_source(file, &error);
    zip_t* archive =
        source ? zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
    if (!archive) {
        if (source) {
            zip_source_free(source);
        }
        // The message and the code are copied out before zip_error_fini releases what the error
        // object holds.
        const std::string reason = zip_error_strerror(&error);
        const std::error_code code = system_reason(&error);
        zip_error_fini(&error);
        throw SaveError("cannot save the workbook to " + target_text + " (" + reason + ")", code);
    }
    zip_error_fini(&error);
    return ArchivePtr(archive);
}

// Writes the planned archive to `file`; on failure nothing is left open.
void write_archive(const Package& package, const SavePlan& plan, const std::filesystem::path& file,
                   const std::string& target_text) {
    // Adding an entry only registers its source; libzip reads the data in zip_close. The planned
    // strings, the picture files and the package's archive must therefore all stay in place until
    // then.
    ArchivePtr out = create_archive(file, target_text);
    // Always throws, so the lines after a call to it are not reached. The message is built from
    // the state of `out`, which must still be open.
    const auto fail = [&](const std::string& what) {
        throw SaveError("cannot save the workbook to " + target_text + ": " + what + " (" +
                            zip_strerror(out.get()) + ")",
                        system_reason(zip_get_error(out.get())));
    };
    const auto add = [&](const std::string& name, zip_source_t* source, bool compress, bool store) {
        if (!source) {
            fail("cannot prepare " + name);
        }
        // A successful add hands the source to the archive. After a failed one it is still ours
        // and has to be freed before throwing.
        const zip_int64_t index = zip_file_add(out.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail("cannot add " + name);
        }
        // The fastest deflate level: re-streamed sheets are big, and level 1 costs little in size.
        if (compress) {
            zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     1);
        }
        if (store) {
            zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
    };
    const auto buffer_source = [&](const std::string& content) {
        // The last argument, 0, tells libzip not to free the data. It is not copied either, so the
        // source points straight into the plan's string.
        return zip_source_buffer(out.get(), content.data(), content.size(), 0);
    };

    std::set<std::string> written;
    for (std::size_t i = 0; i < package.entry_count(); ++i) {
        const std::string& name = package.name(i);
        if (!written.insert(name).second) {
            continue;  // a duplicate name can only be written once
        }
        // Planned content is looked up first, then an editor, then the stored entry, so a part
        // that has both a replacement and an editor is written from the replacement.
        if (const auto it = plan.replaced.find(name); it != plan.replaced.end()) {
            add(name, buffer_source(it->second), true, false);
        } else if (const auto e = plan.edited.find(name); e != plan.edited.end()) {
            add(name, e->second->create(), false, false);  // deflated by the source
        } else {
            // The flag passes the compressed bytes through as they are, so an unchanged entry is
            // neither inflated nor deflated again.
            add(name, zip_source_zip(out.get(), package.archive(), i, ZIP_FL_COMPRESSED, 0, -1),
                false, false);
        }
    }
    for (const auto& [name, content] : plan.added) {
        add(name, buffer_source(content), true, false);
    }
    for (const auto& [name, picture] : plan.media) {
        // Pictures are compressed already; BMP is not.
        const bool store = picture->format != core::PictureFormat::Bmp;
        if (picture->file.empty()) {
            add(name, buffer_source(picture->bytes), !store, store);
        } else {
            std::error_code ec;
            // Tested here so that the message can name the picture; a folder in its place is
            // refused as well, and so is a path that cannot be examined.
            if (!std::filesystem::is_regular_file(picture->file, ec)) {
                throw Error("cannot save the workbook: the picture file is missing: " +
                            core::to_utf8(picture->file));
            }
            zip_error_t file_error;
            zip_error_init(&file_error);
            zip_source_t* source = file_source(picture->file, &file_error);
            zip_error_fini(&file_error);
            add(name, source, !store, store);
        }
    }

    // Most of the work happens in this call: the sources are read, the sheets run through their
    // editors and the file is written. On failure `out` still owns the archive and discards it
    // while the exception unwinds.
    if (zip_close(out.get()) != 0) {
        for (const auto& [name, source] : plan.edited) {
            // An editor's exception is kept in its source, as it cannot travel through libzip's C
            // code. The first one found is thrown again with the save named in front, because it
            // tells more than libzip's own message, which is used when no source holds an error.
            if (!source->error()) {
                continue;
            }
            try {
                std::rethrow_exception(source->error());
            } catch (const Error& e) {
                throw Error(std::string("cannot save the workbook: ") + e.what());
            }
        }
        fail("writing failed");
    }
    (void)out.release();  // closed: zip_close freed it
}

// Puts the written file in place of `path`; a result never replaces a file, so the rename fails
// when the name is taken meanwhile.
void commit(TempFile& temp, const std::filesystem::path& path, const std::string& target_text) {
    // The archive must be closed by now, as the rename moves the finished file. When it fails,
    // `keep` stays false and the temporary file is removed.
    try {
        core::rename_no_replace(core::to_utf8(temp.path), core::to_utf8(path));
    } catch (const std::runtime_error& e) {
        throw SaveError("cannot save the workbook to " + target_text + " (" + e.what() + ")", {});
    }
    temp.keep = true;
}

}  // namespace

void Workbook::check_cell_pictures(Placement form) const {
    if (form == Placement::Excel) {
        check_rich_values(*impl_);
    }
    if (form == Placement::Wps) {
        check_cell_images(*impl_);
    }
}

// Runs in an order that keeps failures cheap: the folder is tested and everything is planned
// before a file is created, and `path` itself appears only with the final rename.
void Workbook::save(const std::filesystem::path& path, std::vector<SaveStage>* stages) {
    const std::string target_text = core::to_utf8(path);
    std::filesystem::path folder = path.parent_path();
    // A bare file name has no parent path, which means the current folder; tested as it stands,
    // the empty path would not count as a directory.
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        throw SaveError(
            "cannot save the workbook: the folder does not exist: " + core::to_utf8(folder),
            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    StageClock clock(stages);
    const SavePlan plan = plan_save(*impl_, clock);
    // Covers only setting up the editors. The sheets are re-streamed while the archive is closed,
    // so that time shows under "archive".
    clock.lap("sheets");
    // Declared before the archive is written, so if writing throws, write_archive has already let
    // go of the file when this object removes it.
    TempFile temp{temp_path_for(path)};
    write_archive(*impl_->package, plan, temp.path, target_text);
    clock.lap("archive");
    commit(temp, path, target_text);
    clock.lap("rename");
}

}  // namespace xlsx
