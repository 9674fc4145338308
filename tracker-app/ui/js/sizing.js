// Sizes the popover window to its card and hangs it from the tray icon again.
import { invoke, setWindowSize } from "../bridge.js";
import { $, logFailure } from "./dom.js";

export const WINDOW_WIDTH = 352;
const PAGE_PADDING = 10 + 30;
const MIN_HEIGHT = 40;
const SCREEN_MARGIN = 60;
const FALLBACK_MAX = 900;

// The window height for a card of `cardHeight` on a screen with `availableHeight` (0 or
// missing when the screen cannot be read).
export function windowHeightFor(cardHeight, availableHeight) {
  const max = availableHeight > 0 ? availableHeight - SCREEN_MARGIN : FALLBACK_MAX;
  return Math.max(MIN_HEIGHT, Math.min(Math.ceil(cardHeight) + PAGE_PADDING, max));
}

export function sizeWindow() {
  const card = $("popover-card");
  const height = windowHeightFor(card.getBoundingClientRect().height, window.screen?.availHeight);
  return setWindowSize(WINDOW_WIDTH, height)
    .then(() => invoke("anchor_popover_to_tray"))
    .catch((error) => logFailure("window sizing", error));
}

// Sizes the window again whenever the card's height changes by itself (the font arriving, the
// thumbnail decoding), beside the explicit sizing after each change the view makes.
export function followCardHeight() {
  let last = null;
  new ResizeObserver(([entry]) => {
    const height = Math.ceil(entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height);
    if (height === last) return;
    last = height;
    sizeWindow();
  }).observe($("popover-card"));
}
