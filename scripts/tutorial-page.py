#!/usr/bin/python3
"""Makes 使用说明.html, the illustrated tutorial shipped beside the program, from the users'
section of README.md (between <!-- users-begin --> and <!-- users-end -->) with the window's
screenshots it names: tutorial-page.py README.md OUT.html

One file with its pictures inside (data: addresses), so it opens from the program's folder in any
browser, offline. The README's small Markdown is read here: headings, paragraphs, numbered and
bulleted lists whose items may continue on indented lines, pictures on lines of their own, and
`code`. A screenshot's uniform desktop border is cut away."""
import base64
import html
import io
import os
import re
import sys

from PIL import Image, ImageChops

IDEOGRAPH = re.compile(r"[\u2e80-\u2fff\u3040-\u9fff]")
PUNCTUATION = re.compile(r"[\u3000-\u303f\uff00-\uffef\u201c\u201d\u2018\u2019]")
PICTURE = re.compile(r"^!\[([^\]]*)\]\(([^)]+)\)$")


def join_lines(lines):
    """Wrapped lines as one text: no blank between two Chinese characters, nor beside Chinese
    punctuation; a blank between Chinese and Latin text, as the README writes it."""
    text = ""
    for line in (l.strip() for l in lines):
        a, b = text[-1:], line[:1]
        tight = PUNCTUATION.match(a) or PUNCTUATION.match(b) or (
            IDEOGRAPH.match(a) and IDEOGRAPH.match(b))
        if text and not tight:
            text += " "
        text += line
    return text


def inline(text):
    out = html.escape(text, quote=False)
    out = re.sub(r"`([^`]+)`", r"<code>\1</code>", out)
    out = re.sub(r"\*\*([^*]+)\*\*", r"<strong>\1</strong>", out)
    return out


def picture(alt, path, root):
    image = Image.open(os.path.join(root, path)).convert("RGB")
    background = Image.new("RGB", image.size, image.getpixel((0, 0)))
    box = ImageChops.difference(image, background).getbbox()
    if box and (box[2] - box[0]) * (box[3] - box[1]) < image.size[0] * image.size[1] * 0.9:
        image = image.crop(box)
    buffer = io.BytesIO()
    image.save(buffer, "PNG", optimize=True)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    return (f'<figure><img src="data:image/png;base64,{data}" alt="{html.escape(alt)}" '
            f'width="{image.size[0]}" height="{image.size[1]}">'
            f"<figcaption>{html.escape(alt)}</figcaption></figure>")


def blocks(lines):
    """Splits the section at blank lines, keeping a list's indented continuations with it."""
    block = []
    for line in lines:
        if not line.strip():
            if block:
                yield block
                block = []
        else:
            block.append(line.rstrip())
    if block:
        yield block


def list_items(block, marker):
    items = []
    for line in block:
        m = marker.match(line)
        if m:
            items.append([line[m.end():]])
        elif items:
            items[-1].append(line)
    return items


def item_html(lines, root):
    text = [l for l in lines if not PICTURE.match(l.strip())]
    pictures = [PICTURE.match(l.strip()) for l in lines if PICTURE.match(l.strip())]
    return inline(join_lines(text)) + "".join(picture(m[1], m[2], root) for m in pictures)


def convert(section, root):
    body = []
    numbered = re.compile(r"^(\d+)\.\s+")
    bulleted = re.compile(r"^[-*]\s+")
    for block in blocks(section):
        first = block[0]
        heading = re.match(r"^(#{1,6})\s+(.*)$", first)
        if heading and len(block) == 1:
            level = min(len(heading[1]), 3)
            body.append(f"<h{level}>{inline(heading[2])}</h{level}>")
        elif numbered.match(first):
            start = numbered.match(first)[1]
            items = "".join(f"<li>{item_html(i, root)}</li>" for i in list_items(block, numbered))
            body.append(f'<ol start="{start}">{items}</ol>')
        elif PICTURE.match(first) and len(block) == 1:
            m = PICTURE.match(first)
            body.append(picture(m[1], m[2], root))
        else:
            # A paragraph, which may lead into a bulleted list ("…里面有" and its items).
            at = next((i for i, l in enumerate(block) if bulleted.match(l)), len(block))
            lead = block[:at]
            if lead:
                body.append(f"<p>{inline(join_lines(lead))}</p>")
            if at < len(block):
                items = "".join(f"<li>{item_html(i, root)}</li>"
                                for i in list_items(block[at:], bulleted))
                body.append(f"<ul>{items}</ul>")
    return "\n".join(body)


STYLE = """
:root { color-scheme: light; }
body { margin: 0; background: #f3f5f7; color: #1f2328;
  font: 16px/1.75 "Microsoft YaHei UI", "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC",
  "Source Han Sans SC", "Segoe UI", sans-serif; }
header { background: #2f7d32; color: #fff; padding: 28px 24px 22px; }
header div, main { max-width: 860px; margin: 0 auto; }
header h1 { margin: 0; font-size: 28px; font-weight: 600; letter-spacing: .02em; }
header p { margin: 6px 0 0; opacity: .9; }
main { background: #fff; padding: 8px 40px 40px; box-shadow: 0 1px 3px rgba(0,0,0,.08); }
h2 { margin: 36px 0 12px; padding-bottom: 8px; border-bottom: 2px solid #e6e9ec; font-size: 22px;
  font-weight: 600; color: #2f7d32; }
ol { padding-left: 0; list-style: none; counter-reset: step; }
ol > li { counter-increment: step; position: relative; margin: 0 0 18px; padding-left: 46px; }
ol > li::before { content: counter(step); position: absolute; left: 0; top: 2px; width: 30px;
  height: 30px; border-radius: 50%; background: #4caf50; color: #fff; font-weight: 600;
  text-align: center; line-height: 30px; }
ul { padding-left: 24px; }
ul > li { margin: 4px 0; }
code { background: #f0f2f4; padding: 1px 5px; border-radius: 4px; font-size: .92em; }
figure { margin: 14px 0 6px; }
figure img { display: block; max-width: 100%; height: auto; border: 1px solid #d8dde2;
  border-radius: 6px; box-shadow: 0 2px 8px rgba(0,0,0,.10); }
figcaption { margin-top: 6px; color: #66707a; font-size: 14px; }
footer { max-width: 860px; margin: 0 auto; padding: 16px 40px 32px; color: #66707a;
  font-size: 14px; }
"""


def main(readme, out):
    root = os.path.dirname(os.path.abspath(readme))
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^<!-- users-begin -->\n(.*?)^<!-- users-end -->$", text, re.S | re.M)
    if not m:
        sys.exit("tutorial-page: README.md has no users' section")
    page = f"""<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veltrano 图文教程</title>
<style>{STYLE}</style>
</head>
<body>
<header><div><h1>Veltrano 图文教程</h1><p>把 Excel 表格里的图片链接换成图片本身</p></div></header>
<main>
{convert(m[1].splitlines(), root)}
</main>
<footer>本页随程序一起提供，位于程序所在的文件夹（使用说明.html），不需要网络即可打开。</footer>
</body>
</html>
"""
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(page)
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
