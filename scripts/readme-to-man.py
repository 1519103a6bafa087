#!/usr/bin/env python3
"""Writes the manual page corvellan-gateway(1) to standard output, in troff,
from README.md's "Command line" and "Configuration" sections: the README is
the one place these are written. Knows the little Markdown those sections
use: paragraphs, indented and fenced code blocks, bullet lists (nested by
indentation) and `code` spans.

    readme-to-man.py README.md VERSION DATE
"""
import re
import sys

SECTIONS = ["Command line", "Configuration"]
SUMMARY = "reach systems in a private network from the corvellan cloud service"


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def inline(text):
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        out.append("\\fB" + escape(part) + "\\fR" if i % 2 else escape(part))
    line = "".join(out)
    # A line that starts with a dot or quote would be taken as a request.
    return re.sub(r"(?m)^([.'])", r"\\&\1", line)


def code_block(lines):
    out = [".PP", ".RS 4", ".nf"]
    out += [re.sub(r"^([.'])", r"\\&\1", escape(l)) for l in lines]
    out += [".fi", ".RE"]
    return out


def section(markdown, title):
    match = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", markdown, re.S | re.M)
    if not match:
        sys.exit(f"README.md has no section \"{title}\"")
    return match.group(1).split("\n")


def convert(lines):
    out, para, i = [], [], 0

    def flush():
        if para:
            out.extend([".PP", inline(" ".join(para))])
            para.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            end = lines.index("```", i + 1)
            out += code_block(lines[i + 1:end])
            i = end + 1
        elif line.startswith("    ") and not para and not (out and out[-1].startswith(".IP")):
            flush()
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            out += code_block(block)
        elif re.match(r"^\s*- ", line):
            flush()
            depth = (len(line) - len(line.lstrip())) // 2
            item = [line.strip()[2:]]
            i += 1
            # Continuation lines are indented past the bullet.
            while i < len(lines) and lines[i].strip() and not re.match(r"^\s*- ", lines[i]) \
                    and lines[i].startswith(" " * (2 * depth + 2)):
                item.append(lines[i].strip())
                i += 1
            out += [".RS" if depth else ".RS 0", ".IP \\(bu 2", inline(" ".join(item)), ".RE"]
        elif not line.strip():
            flush()
            i += 1
        else:
            para.append(line.strip())
            i += 1
    flush()
    return out


def main():
    readme, version, date = sys.argv[1:4]
    markdown = open(readme, encoding="utf-8").read()
    page = [
        f'.TH CORVELLAN\\-GATEWAY 1 "{date}" "corvellan\\-gateway {escape(version)}" "User Commands"',
        ".SH NAME",
        "corvellan\\-gateway \\- " + escape(SUMMARY),
    ]
    for title in SECTIONS:
        page.append(".SH " + title.upper())
        page += convert(section(markdown, title))
    page += [".SH SEE ALSO", "/usr/share/doc/corvellan\\-gateway/README.md.gz"]
    print("\n".join(page))


if __name__ == "__main__":
    main()
