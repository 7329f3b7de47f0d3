// Draws a syntax tree as a picture: a box for every node, with its tag and, for a leaf, the text
// it matched; edges from each node to its children. Leaves are laid out left to right and each
// inner node is centred over its children.
"use strict";

const treeDrawing = (() => {
  const svgNS = "http://www.w3.org/2000/svg";
  const charWidth = 7.3; // of the 12px monospace font
  const lineHeight = 15;
  const gapX = 14;
  const gapY = 34;
  const padding = 6;
  const maxContents = 40; // characters of a leaf's text shown; the rest is cut with an ellipsis

  function shown(contents) {
    const text = JSON.stringify(contents);
    return text.length > maxContents ? text.slice(0, maxContents - 1) + "…" : text;
  }

  function labelOf(node) {
    const lines = [node.tag];
    if (node.children.length === 0) {
      lines.push(shown(node.contents));
    }
    return lines;
  }

  // Sizes, then positions, with stacks of their own: trees are as deep as the input nests.
  function layout(root) {
    const nodes = [];
    const order = [{ node: root, depth: 0, parent: null }];
    for (let k = 0; k < order.length; k++) {
      const item = order[k];
      item.label = labelOf(item.node);
      item.width = Math.max(...item.label.map((l) => l.length)) * charWidth + 2 * padding;
      item.height = item.label.length * lineHeight + padding;
      item.kids = [];
      if (item.parent) {
        item.parent.kids.push(item);
      }
      nodes.push(item);
      for (const child of item.node.children) {
        if (child) {
          order.push({ node: child, depth: item.depth + 1, parent: item });
        }
      }
    }
    // Widths of the subtrees, from the leaves up.
    for (let k = nodes.length - 1; k >= 0; k--) {
      const item = nodes[k];
      const kidsWidth = item.kids.reduce((sum, kid) => sum + kid.span, 0) + gapX * Math.max(0, item.kids.length - 1);
      item.span = Math.max(item.width, kidsWidth);
    }
    const depthHeight = [];
    for (const item of nodes) {
      depthHeight[item.depth] = Math.max(depthHeight[item.depth] || 0, item.height);
    }
    const depthY = [0];
    for (let d = 1; d < depthHeight.length; d++) {
      depthY[d] = depthY[d - 1] + depthHeight[d - 1] + gapY;
    }
    root.left = 0;
    nodes[0].left = 0;
    for (const item of nodes) {
      item.y = depthY[item.depth];
      item.x = item.left + item.span / 2;
      const kidsWidth = item.kids.reduce((sum, kid) => sum + kid.span, 0) + gapX * Math.max(0, item.kids.length - 1);
      let left = item.left + (item.span - kidsWidth) / 2;
      for (const kid of item.kids) {
        kid.left = left;
        left += kid.span + gapX;
      }
    }
    const height = depthY[depthY.length - 1] + depthHeight[depthHeight.length - 1];
    return { nodes, width: nodes[0].span, height };
  }

  function element(name, attributes, text) {
    const e = document.createElementNS(svgNS, name);
    for (const [k, v] of Object.entries(attributes)) {
      e.setAttribute(k, v);
    }
    if (text !== undefined) {
      e.textContent = text;
    }
    return e;
  }

  // An <svg> element for the tree.
  function draw(root) {
    const { nodes, width, height } = layout(root);
    const margin = 8;
    const svg = element("svg", {
      width: width + 2 * margin,
      height: height + 2 * margin,
      viewBox: `${-margin} ${-margin} ${width + 2 * margin} ${height + 2 * margin}`,
      role: "img",
      "aria-label": "syntax tree",
    });
    for (const item of nodes) {
      for (const kid of item.kids) {
        svg.append(element("line", { x1: item.x, y1: item.y + item.height, x2: kid.x, y2: kid.y }));
      }
    }
    for (const item of nodes) {
      const g = element("g", { class: "node" });
      g.append(element("title", {}, `${item.node.tag} at ${item.node.row}:${item.node.col}`));
      g.append(element("rect", {
        x: item.x - item.width / 2,
        y: item.y,
        width: item.width,
        height: item.height,
        rx: 4,
        class: item.kids.length === 0 ? "leaf" : "inner",
      }));
      item.label.forEach((line, k) => {
        g.append(element("text", {
          x: item.x,
          y: item.y + padding / 2 + (k + 1) * lineHeight - 3,
          "text-anchor": "middle",
          class: k === 0 ? "tag" : "contents",
        }, line));
      });
      svg.append(g);
    }
    return svg;
  }

  function count(root) {
    let n = 0;
    const stack = [root];
    while (stack.length > 0) {
      const node = stack.pop();
      n++;
      for (const child of node.children) {
        if (child) {
          stack.push(child);
        }
      }
    }
    return n;
  }

  return { draw, count };
})();
