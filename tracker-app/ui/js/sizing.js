// Sizes the popover window to its card and hangs it from the tray icon again.
import { invoke, listen, setWindowSize } from "../bridge.js";
import { $, logFailure } from "./dom.js";

export const WINDOW_WIDTH = 352;
const PAGE_PADDING = 10 + 30;
const MIN_HEIGHT = 40;
const SCREEN_MARGIN = 60;
const FALLBACK_MAX = 900;

// The window height for a card of `cardHeight` on a screen with `availableHeight` (0 or
// missing when the screen cannot be read), around a page padding of `padding` (the top and
// bottom padding together).
export function windowHeightFor(cardHeight, availableHeight, padding = PAGE_PADDING) {
  const max = availableHeight > 0 ? availableHeight - SCREEN_MARGIN : FALLBACK_MAX;
  return Math.max(MIN_HEIGHT, Math.min(Math.ceil(cardHeight) + padding, max));
}

// The card's full height, also while the window's limit makes it scroll inside its frame.
function naturalCardHeight(card) {
  const frame = card.offsetHeight - card.clientHeight;
  return Math.max(card.getBoundingClientRect().height, card.scrollHeight + frame);
}

// The page's padding around the card: none when the card fills the window edge to edge.
function pagePadding() {
  const style = getComputedStyle(document.body);
  const px = (name) => Number.parseFloat(style[name]) || 0;
  return {
    width: px("paddingLeft") + px("paddingRight"),
    height: px("paddingTop") + px("paddingBottom"),
  };
}

export function sizeWindow() {
  const card = $("popover-card");
  const padding = pagePadding();
  const width = Math.ceil(card.getBoundingClientRect().width + padding.width);
  const height = windowHeightFor(naturalCardHeight(card), window.screen?.availHeight, padding.height);
  return setWindowSize(width || WINDOW_WIDTH, height)
    .then(() => invoke("anchor_popover_to_tray"))
    .catch((error) => logFailure("window sizing", error));
}

// Sizes the window again whenever the card's content changes height by itself (the font
// arriving, the thumbnail decoding), beside the explicit sizing after each change the view
// makes. The card's sections are watched too: while the card scrolls its own box stays put.
export function followCardHeight() {
  const card = $("popover-card");
  let last = null;
  const observer = new ResizeObserver(() => {
    const height = Math.ceil(naturalCardHeight(card));
    if (height === last) return;
    last = height;
    sizeWindow();
  });
  observer.observe(card);
  for (const section of card.children) observer.observe(section);
  listen("compositing-changed", () => sizeWindow());
}
