// Layout checks from element boxes: text that is cut, overflows its box or the window, or is
// squeezed so narrow that a word breaks across lines.

/** Problems of every visible text under `selector`, as lines naming the text and what is wrong. */
export async function textProblems(page, selector) {
  return page.evaluate((sel) => {
    const problems = [];
    const canvas = document.createElement('canvas').getContext('2d');
    const clips = (el) => {
      const s = getComputedStyle(el);
      return s.overflowX !== 'visible' || s.textOverflow === 'ellipsis';
    };
    for (const root of document.querySelectorAll(sel)) {
      const rootBox = root.getBoundingClientRect();
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent.trim();
        const el = node.parentElement;
        if (!text || !el || el.closest('[aria-hidden="true"]')) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
        if (!rects.length) continue;
        const name = `"${text.slice(0, 40)}"`;
        for (const r of rects) {
          if (r.left < -0.5 || r.right > window.innerWidth + 0.5) problems.push(`${name} leaves the window (${r.left}..${r.right})`);
          if (r.left < rootBox.left - 0.5 || r.right > rootBox.right + 0.5) problems.push(`${name} overflows its panel`);
          for (let a = el; a && a !== root.parentElement; a = a.parentElement) {
            if (!clips(a)) continue;
            const box = a.getBoundingClientRect();
            if (r.left < box.left - 0.5 || r.right > box.right + 0.5) problems.push(`${name} is cut by ${a.className || a.tagName}`);
          }
        }
        if (el.scrollWidth > el.clientWidth + 1 && clips(el)) problems.push(`${name} is cut (${el.clientWidth} of ${el.scrollWidth} px)`);
        // A text that wraps must not break a word of a spaced language across lines.
        const style = getComputedStyle(el);
        canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const widest = Math.max(...text.split(/\s+/).filter((w) => !/[\u3000-\u9fff\uff00-\uffef]/.test(w)).map((w) => canvas.measureText(w).width), 0);
        const width = Math.max(...rects.map((r) => r.width));
        if (rects.length > 1 && widest > 0 && width + 1 < widest) problems.push(`${name} is squeezed to ${Math.round(width)} px (a word needs ${Math.round(widest)})`);
      }
    }
    return problems;
  }, selector);
}

/** Texts of the buttons under `buttons` that reach into the padding of `box` or beyond it. */
export async function buttonsOutside(page, box, buttons) {
  return page.evaluate(([boxSel, buttonSel]) => {
    const content = document.querySelector(boxSel);
    const r = content.getBoundingClientRect();
    const style = getComputedStyle(content);
    const [left, right] = [r.left + parseFloat(style.paddingLeft), r.right - parseFloat(style.paddingRight)];
    return [...content.querySelectorAll(buttonSel)]
      .filter((b) => b.getBoundingClientRect().left < left - 0.5 || b.getBoundingClientRect().right > right + 0.5)
      .map((b) => b.textContent.trim());
  }, [box, buttons]);
}

/** Distinct rows (by top edge) of the elements under `selector`. */
export async function rowsOf(page, selector) {
  return page.evaluate((sel) => new Set([...document.querySelectorAll(sel)].map((e) => Math.round(e.getBoundingClientRect().top))).size, selector);
}

/**
 * The contrast ratio (1 to 21) of the first element under `selector` against the background it
 * stands on, with its colour's alpha and its own and its parents' opacity applied.
 */
export async function contrastOf(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    let bg = null;
    for (let a = el; a && !bg; a = a.parentElement) {
      const c = rgba(getComputedStyle(a).backgroundColor);
      if (c.a > 0) bg = c;
    }
    bg ??= { r: 255, g: 255, b: 255 };
    const fg = rgba(getComputedStyle(el).color);
    let alpha = fg.a;
    for (let a = el; a; a = a.parentElement) alpha *= Number(getComputedStyle(a).opacity);
    const seen = ['r', 'g', 'b'].map((k) => fg[k] * alpha + bg[k] * (1 - alpha));
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [luminance(seen), luminance([bg.r, bg.g, bg.b])].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }, selector);
}

/**
 * Waits until the flags of the given codes show under `selector` as drawn images, and answers the
 * codes of the flags there that failed to draw.
 */
export async function flagsDrawn(page, selector, codes) {
  await page.waitForFunction(
    ([sel, want]) => {
      const imgs = [...document.querySelectorAll(`${sel} img.country-flag`)];
      return want.every((c) => imgs.some((i) => i.dataset.flag === c)) && imgs.every((i) => i.complete);
    },
    [selector, codes],
  );
  return page.$$eval(`${selector} img.country-flag`, (imgs) => imgs.filter((i) => !(i.naturalWidth > 0)).map((i) => i.dataset.flag));
}
