// The diary's style sheet (the application's design tokens) and its one small script.

#include "diary_render.hpp"

namespace portal {

// Holds the style sheet that add_routes serves at /portal/assets/diary.css. It has to be a
// resource of its own, because the policy set by send_page allows styles from this site and no
// inline ones. The [hidden] rule needs its !important: the script hides the dialog's picture
// through that attribute, and the display: block of "dialog img" would otherwise win over the
// browser's own rule and leave an empty picture on screen. The cells of an hour stand six to a
// row, and three to a row at 640 pixels or less.
const std::string& diary_css() {
    // The string is built on the first call; if several workers arrive together, C++ lets one
    // build it while the others wait. The CSS delimiter lets the text hold quotes and parentheses
    // as they are. A note put inside the literal is sent to the browser, so it must be written as
    // a CSS comment.
    static const std::string css = R"CSS(:root {
  color-scheme: light;
  --ink: #0e1420;
  --green: #17a673;
  --bright-green: #2ecd92;
  --paper: #fafaf8;
  --field: #f0f1ec;
  --danger: #d9634a;
  --danger-surface: #fbefec;
  --success-surface: #e3f2eb;
  --idle: #b8860b;
  --muted: #8a8c84;
  --hairline: #ddded8;
  --muted-text: #6c6e67;
  --danger-text: #c14329;
  --green-text: #117b55;
  --idle-text: #946c09;
  --focus-ring: #117b55;
  --radius-control: 9px;
  --radius-tile: 10px;
  --font: "Space Grotesk", system-ui, -apple-system, "Segoe UI", sans-serif;
}
* { box-sizing: border-box; }
html, body { margin: 0; font-family: var(--font); font-size: 13.5px; color: var(--ink); background: var(--paper); }
[hidden] { display: none !important; }
a { color: var(--green-text); }
:focus-visible { outline: 2px solid var(--focus-ring); outline-offset: 2px; }
button { font: inherit; color: inherit; cursor: pointer; }
.skip { position: absolute; left: -999px; top: 0; background: var(--paper); padding: 8px; }
.skip:focus { left: 8px; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
.top { display: flex; align-items: center; gap: 12px; padding: 10px 16px; border-bottom: 1px solid var(--hairline); }
.brand { font-weight: 700; color: var(--ink); text-decoration: none; }
.signout { margin: 0 0 0 auto; }
main { max-width: 1180px; margin: 0 auto; padding: 16px; }
h1 { font-size: 22px; margin: 4px 0; }
h2 { font-size: 16px; margin: 0; }
h3 { font-size: 14px; margin: 20px 0 8px; display: flex; flex-wrap: wrap; gap: 8px; align-items: baseline; }
h4 { font-size: 12.5px; margin: 0 0 4px; font-weight: 500; color: var(--muted-text); }
.sub, .none, .daytotal, .keys { color: var(--muted-text); }
.tag { font-size: 11.5px; background: var(--field); border-radius: var(--radius-control); padding: 1px 6px; }
.scroll { overflow-x: auto; }
table.contracts { border-collapse: collapse; width: 100%; }
table.contracts th, table.contracts td { text-align: left; padding: 8px; border-bottom: 1px solid var(--hairline); }
.weeks { display: flex; flex-wrap: wrap; gap: 12px; align-items: center; margin: 12px 0; }
.totals dl { display: flex; flex-wrap: wrap; gap: 8px 24px; margin: 8px 0; }
.totals dt { color: var(--muted-text); font-size: 12px; }
.totals dd { margin: 0; font-size: 18px; font-weight: 500; }
.chart { margin: 12px 0; max-width: 560px; }
.chart figcaption { color: var(--muted-text); font-size: 12px; }
.chart svg { width: 100%; height: 100px; background: var(--field); border-radius: var(--radius-tile); }
.chart .counted { fill: var(--green); }
.chart .over { fill: var(--idle); }
.chart .deleted { fill: var(--muted); }
.days-axis { display: grid; grid-template-columns: repeat(7, 1fr); margin: 2px 0; font-size: 11.5px; color: var(--muted-text); text-align: center; }
ol.hours, ol.cells { list-style: none; margin: 0; padding: 0; }
.hour { margin: 0 0 10px; }
.cells { display: grid; grid-template-columns: repeat(6, minmax(0, 1fr)); gap: 6px; }
.c { background: var(--field); border-radius: var(--radius-tile); padding: 6px; min-height: 40px; font-size: 12px; overflow-wrap: anywhere; border-top: 4px solid var(--green); }
.c.empty { background: transparent; border: 1px dashed var(--hairline); }
.c.manual { border-top-color: var(--ink); }
.c.over { border: 1px solid var(--idle); border-top: 4px solid var(--idle); background: var(--paper); }
.c.deleted, .c.withheld, .c.missing { border-top-color: var(--muted); }
.c button { display: block; width: 100%; padding: 0; border: 0; background: none; text-align: left; }
.c button img { display: block; width: 100%; height: auto; aspect-ratio: 16 / 10; border-radius: 6px; background: var(--hairline); }
.c button b { display: block; font-weight: 500; }
.c i { display: block; color: var(--muted-text); }
.c.deleted i { color: var(--danger-text); }
.memo, .w, .n { display: block; }
h4 .memo, h4 .w { display: inline; margin-left: 8px; }
.w, .n { color: var(--muted-text); }
.n strong { color: var(--idle-text); font-weight: 500; }
dialog { border: 0; border-radius: var(--radius-tile); padding: 16px; max-width: min(96vw, 1100px); background: var(--paper); color: var(--ink); }
dialog::backdrop { background: rgba(14, 20, 32, 0.6); }
dialog img { max-width: 100%; height: auto; display: block; margin: 8px 0; }
.row { display: flex; gap: 8px; flex-wrap: wrap; }
.row button, .danger, .button { border: 1px solid var(--hairline); border-radius: var(--radius-control); background: var(--field); padding: 6px 12px; text-decoration: none; color: var(--ink); }
.danger { margin-top: 8px; background: var(--danger-surface); color: var(--danger-text); border-color: var(--danger); }
.viewers { list-style: none; padding: 0; }
.viewers li { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; margin: 4px 0; }
.viewers form { margin: 0; }
@media (max-width: 640px) {
  main { padding: 10px; }
  .cells { grid-template-columns: repeat(3, minmax(0, 1fr)); }
}
)CSS";
    // The reference is to a static object, so it stays valid until the program exits, and no
    // caller has to own or free it.
    return css;
}

// Holds the script served at /portal/assets/diary.js. It looks its elements up as soon as it runs,
// so the page must be parsed by then. For each hour it takes the start from the datetime of the
// heading's time element, and the minutes from each button's label, whose text after the third
// character must be a number: 14:20 gives 20, so 20 * 60000 = 1200000 ms are added to the start.
// Labels are rewritten in place, so this pass must run once per page; a label such as 02:20 PM
// would no longer give a number.
const std::string& diary_js() {
    // The dialog part runs only where an element with the id viewer exists. Its show function
    // ignores an index outside the list, so the arrow keys stop at the first and last capture. For
    // a cell without the class shown it removes src, or the previous capture's picture would stay
    // behind. The picture's address leads to DiaryPages::shot, which redirects to a signed one.
    // The delete form's block field is set again on each move, because delete_capture reads the id
    // from it.
    static const std::string js =
        R"JS(// Clock times in the reader's time zone, and the screenshot dialog with keyboard navigation.
const clock = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" });
for (const hour of document.querySelectorAll("li.hour")) {
  const time = hour.querySelector("h4 time");
  const start = new Date(time.dateTime).getTime();
  time.textContent = clock.format(start);
  for (const b of hour.querySelectorAll("li.c button b")) {
    b.textContent = clock.format(start + Number(b.textContent.slice(3)) * 60000);
  }
}

const dialog = document.getElementById("viewer");
if (dialog) {
  const shots = [...document.querySelectorAll("li.c button")];
  const img = document.getElementById("viewer-img");
  const title = document.getElementById("viewer-t");
  const text = document.getElementById("viewer-text");
  const remove = document.getElementById("viewer-delete");
  const contract = dialog.dataset.contract;
  let current = -1;

  const show = (index) => {
    if (index < 0 || index >= shots.length) return;
    current = index;
    const shot = shots[index];
    const cell = shot.closest("li.c");
    const day = shot.closest("section.day").querySelector("h3 time").textContent;
    const hour = shot.closest("li.hour").querySelector("h4");
    title.textContent = day + ", " + shot.querySelector("b").textContent;
    text.textContent = [...hour.querySelectorAll(".memo, .w"), ...cell.querySelectorAll(".memo, .w, .n, i")]
      .map((e) => e.textContent).join(" · ");
    const shown = cell.classList.contains("shown");
    img.hidden = !shown;
    if (shown) {
      img.alt = "Screenshot of " + title.textContent;
      img.src = "/portal/contracts/" + contract + "/shots/" + shot.dataset.b;
    } else {
      img.removeAttribute("src");
    }
    if (remove) {
      remove.hidden = !cell.classList.contains("d");
      remove.elements.block.value = shot.dataset.b;
    }
    document.getElementById("viewer-prev").disabled = index === 0;
    document.getElementById("viewer-next").disabled = index === shots.length - 1;
  };

  shots.forEach((shot, index) => shot.addEventListener("click", () => {
    show(index);
    dialog.showModal();
  }));
  document.getElementById("viewer-prev").addEventListener("click", () => show(current - 1));
  document.getElementById("viewer-next").addEventListener("click", () => show(current + 1));
  document.getElementById("viewer-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("keydown", (event) => {
    if (event.key === "ArrowLeft") { show(current - 1); event.preventDefault(); }
    if (event.key === "ArrowRight") { show(current + 1); event.preventDefault(); }
  });
  dialog.addEventListener("close", () => { if (shots[current]) shots[current].focus(); });
  if (remove) {
    remove.addEventListener("submit", (event) => {
      if (!window.confirm("Delete this capture? The screenshot is removed for good and the block no longer counts.")) event.preventDefault();
    });
  }
}
)JS";
    // The class names, ids and data attributes that the script looks for must match the rendered
    // page, so a change to either side has to be made in both.
    return js;
}

}  // namespace portal
