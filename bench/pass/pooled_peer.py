"""The strong script the pass is measured against, what a competent engineer writes for speed:
the steps of openpyxl_peer.py (imported from it, so the workbook edits and picture rules are the
same), with the downloads on a pool of threads, each picture handed to a process pool over every
core as soon as it is on disk, JPEGs decoded with Pillow's draft() shrink-on-load, and the
pictures placed in walk order as their compressions end.

    pooled_peer.py WORKBOOK OUTPUT_FOLDER HEIGHT [DOWNLOAD_THREADS]

Prints the number of pictures placed and the main process's peak RSS in kB."""
import os
import sys
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import openpyxl

import openpyxl_peer as plain


def main(source, output_dir, height, download_threads=8):
    originals, compressed = plain.job_folders(output_dir)
    # Forked before the workbook is loaded, the workers start small; with fork all of them
    # start at the first task.
    with ProcessPoolExecutor(os.cpu_count()) as compressors:
        compressors.submit(int).result()
        book = openpyxl.load_workbook(source)

        def fetch(link, row, column, title):
            name = plain.download(link, originals, row, column, title)
            target = os.path.join(compressed, name)
            return target, compressors.submit(
                plain.compress, os.path.join(originals, name), target, True)

        with ThreadPoolExecutor(download_threads) as downloaders:
            work = [(ws, cell, link, downloaders.submit(fetch, link, cell.row, cell.column,
                                                        ws.title))
                    for ws, cell, link in plain.link_cells(book)]
            placed = 0
            widths = {}
            for ws, cell, link, fetched in work:
                try:
                    target, compressing = fetched.result()
                except Exception as error:
                    plain.failed(cell, link, error)
                    continue
                compressing.result()
                plain.place(ws, cell, target, height, widths.setdefault(ws.title, {}))
                placed += 1
    plain.save(book, source, output_dir)
    print(f"{placed} {plain.peak_kb()}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), *map(int, sys.argv[4:5]))
