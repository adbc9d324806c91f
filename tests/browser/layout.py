"""The build page's two-column block as Chromium lays it out: the build
information and the visualisation frames sit side by side on a wide
screen (the style sheet's md:grid-cols-2) and stack on a narrow one."""

# The boxes of the build page's two-column block and of its frames, in CSS
# pixels of the viewport.
GEOMETRY = r"""
(() => {
  const box = e => { const r = e.getBoundingClientRect();
                     return {top: r.top, left: r.left, right: r.right, bottom: r.bottom}; };
  const block = document.querySelector("main > .md\\:grid");
  return {
    width: window.innerWidth,
    columns: block ? [...block.children].map(box) : [],
    // Each frame with its column's box, and whether the page it shows is a
    // page of the site (its theme button or search box) rather than a
    // visualisation or the frame's own "not found" page.
    frames: [...document.querySelectorAll("main iframe")].map(f => Object.assign(
      {title: f.title, column: block ? box([...block.children].find(c => c.contains(f))) : null,
       site_page: !!(f.contentDocument && f.contentDocument.querySelector("#theme-toggle, input[type=search]"))},
      box(f))),
  };
})()
"""

FRAME_TITLES = ["Binary dissection", "Opam dependencies"]


def _common(geometry, width):
    problems = []
    if geometry["width"] != width:
        problems.append(f"viewport is {geometry['width']} px wide, not {width}")
    if len(geometry["columns"]) != 2:
        problems.append(f"the two-column block has {len(geometry['columns'])} children, not 2")
    titles = sorted(f["title"] for f in geometry["frames"])
    if titles != FRAME_TITLES:
        problems.append(f"frames {titles}, not the dependencies and the treemap")
    for f in geometry["frames"]:
        column = f["column"]
        if column and (f["left"] < column["left"] - 0.5 or f["right"] > column["right"] + 0.5):
            problems.append(f"frame {f['title']!r} spans x={f['left']}..{f['right']}, "
                            f"beyond its column's {column['left']}..{column['right']}")
        if f["right"] > width + 0.5:
            problems.append(f"frame {f['title']!r} ends at x={f['right']}, past the window's {width} px")
        if f["site_page"]:
            problems.append(f"frame {f['title']!r} shows a page of the site inside the page")
    return problems


def side_by_side(geometry, width):
    """The problems found, none when the frames sit beside the information."""
    problems = _common(geometry, width)
    if len(geometry["columns"]) != 2:
        return problems
    info, viz = geometry["columns"]
    frames = geometry["frames"]
    if abs(info["top"] - viz["top"]) > 0.5:
        problems.append(f"columns start at {info['top']} and {viz['top']}: the frames are below the build information")
    if viz["left"] < info["right"]:
        problems.append(f"frame column starts at x={viz['left']}, inside the information column ending at {info['right']}")
    for f in frames:
        if f["left"] < info["right"]:
            problems.append(f"frame {f['title']!r} starts at x={f['left']}, left of the information's right edge")
    if frames and min(f["top"] for f in frames) >= info["bottom"]:
        problems.append("the first frame starts below the end of the build information")
    return problems


def stacked(geometry, width):
    """The problems found, none when the frames come below the information
    and both columns start at the same left edge."""
    problems = _common(geometry, width)
    if len(geometry["columns"]) != 2:
        return problems
    info, viz = geometry["columns"]
    if viz["top"] < info["bottom"] - 0.5:
        problems.append(f"frame column starts at y={viz['top']}, above the end of the information at {info['bottom']}")
    if abs(viz["left"] - info["left"]) > 0.5:
        problems.append(f"columns start at x={info['left']} and x={viz['left']}, not one below the other")
    for f in geometry["frames"]:
        if f["top"] < info["bottom"] - 0.5:
            problems.append(f"frame {f['title']!r} starts at y={f['top']}, beside the build information")
    return problems
