// Reads a workbook with the excelize library (built to WebAssembly) and prints, one JSON line per
// picture, the sheet, the cell, how the picture is placed, its alt text and where its bytes were
// written: an independent view of what a spreadsheet program finds in the file.
//   node read_pictures.cjs WORKBOOK OUT_FOLDER
"use strict";
const fs = require("fs");
const path = require("path");
const { init } = require("excelize-wasm");

// The library's kinds of placement, in its order; "image" is a picture of the IMAGE function.
const INSERT_TYPES = ["floating", "excel", "image", "wps"];

async function main() {
  const [workbook, out] = process.argv.slice(2);
  if (!workbook || !out) {
    console.error("usage: node read_pictures.cjs WORKBOOK OUT_FOLDER");
    process.exit(2);
  }
  const wasm = path.join(path.dirname(require.resolve("excelize-wasm")), "excelize.wasm.gz");
  const excelize = await init(wasm);
  const f = excelize.OpenReader(fs.readFileSync(workbook));
  if (f.error) throw new Error(f.error);
  fs.mkdirSync(out, { recursive: true });
  let n = 0;
  for (const sheet of f.GetSheetList().list) {
    const cells = f.GetPictureCells(sheet);
    if (cells.error) throw new Error(sheet + ": " + cells.error);
    for (const cell of cells.cells) {
      const found = f.GetPictures(sheet, cell);
      if (found.error) throw new Error(sheet + "!" + cell + ": " + found.error);
      for (const picture of found.pictures) {
        const file = path.join(out, "picture" + ++n + picture.Extension);
        fs.writeFileSync(file, picture.File);
        console.log(JSON.stringify({
          sheet,
          cell,
          placement: INSERT_TYPES[picture.InsertType] ?? String(picture.InsertType),
          alt_text: (picture.Format && picture.Format.AltText) || "",
          file,
        }));
      }
    }
  }
}

main().catch((error) => {
  console.error(String(error && error.message ? error.message : error));
  process.exit(1);
});
