#!/usr/bin/env python3
"""Writes the parts fuzzer's seeds with an existing drawing: nested deep, with group shapes, and
shared by two sheets. Run from this folder: python3 make_drawing_seeds.py"""

SEP = "\n--8<--\n"
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
XDR = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"

SHEET = (f'<worksheet xmlns="{MAIN}" xmlns:r="{R}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v>'
         f'</c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row><row r="3"><c r="C3"><v>2</v>'
         f'</c></row></sheetData><hyperlinks><hyperlink ref="A1:B2" r:id="rId2"/></hyperlinks>'
         f'<drawing r:id="rId1"/></worksheet>')
SST = f'<sst xmlns="{MAIN}"><si><t>https://example.com/a.png</t></si></sst>'
RELS = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{R}/drawing" Target="../drawings/drawing1.xml"/>'
        f'<Relationship Id="rId2" Type="{R}/hyperlink" Target="https://example.com/b.jpg" '
        'TargetMode="External"/></Relationships>')


def workbook(*ids):
    sheets = "".join(f'<sheet name="S{i}" sheetId="{i}" r:id="{rid}"/>' for i, rid in enumerate(ids, 1))
    return f'<workbook xmlns="{MAIN}" xmlns:r="{R}"><sheets>{sheets}</sheets></workbook>'


def pic(id_):
    return (f'<xdr:pic><xdr:nvPicPr><xdr:cNvPr id="{id_}" name="P{id_}"/><xdr:cNvPicPr/></xdr:nvPicPr>'
            f'<xdr:blipFill><a:blip r:embed="rId9"/></xdr:blipFill><xdr:spPr/></xdr:pic>')


def drawing(body):
    return (f'<xdr:wsDr xmlns:xdr="{XDR}" xmlns:a="{A}" xmlns:r="{R}"><xdr:twoCellAnchor>'
            '<xdr:from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row>'
            '<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>3</xdr:col><xdr:colOff>0'
            '</xdr:colOff><xdr:row>4</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>'
            f'{body}<xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>')


def group(inner, id_):
    return (f'<xdr:grpSp><xdr:nvGrpSpPr><xdr:cNvPr id="{id_}" name="G{id_}"/><xdr:cNvGrpSpPr/>'
            f'</xdr:nvGrpSpPr><xdr:grpSpPr/>{inner}</xdr:grpSp>')


def seed(name, sheet_wb, drawing_xml):
    with open(f"parts/{name}", "w", encoding="utf-8") as out:
        out.write(SEP.join([SHEET, SST, RELS, sheet_wb, drawing_xml]))


deep = pic(7)
for level in range(5000):
    deep = f"<xdr:grpSp>{deep}</xdr:grpSp>"
seed("drawing-deep", workbook("rId1"), drawing(deep))
seed("drawing-groups", workbook("rId1"),
     drawing(group(pic(3) + group(pic(5) + pic(4), 6) + '<xdr:graphicFrame><xdr:nvGraphicFramePr>'
                   '<xdr:cNvPr id="12" name="Chart"/></xdr:nvGraphicFramePr></xdr:graphicFrame>', 2)))
seed("drawing-shared", workbook("rId1", "rId3"), drawing(group(pic(3) + pic(4), 2)))
seed("sheets-share-a-part", workbook("rId1", "rId1", "rId3"), drawing(pic(2)))
