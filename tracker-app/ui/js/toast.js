// The screenshot notice: title, subtitle and tone come from the page's query. The subtitle can
// carry another application's name, so both are set as text.
import { followCompositing } from "../bridge.js";
import { capitaliseLabelPhrase } from "./wording.js";

followCompositing();
const params = new URLSearchParams(window.location.search);
const title = params.get("title");
const sub = params.get("sub");

if (title) {
  document.getElementById("toast-title").textContent = title;
  document.title = title;
}
if (sub) document.getElementById("toast-sub").textContent = capitaliseLabelPhrase(sub);
if (params.get("tone") === "muted") document.body.classList.add("toast-muted");
