// Wording of texts that reach the views from the system: sentences for the operating system's
// bare error texts (a failed write of the settings file answers "Is a directory"), naming the
// file the page knows it was about; capitals at sentence starts; the tray's own word.
const SYSTEM_ERRORS = new Map([
  ["Is a directory", (file) => `${file} is a folder instead of a file.`],
  ["Permission denied", (file) => `Quorvel is not allowed to write ${file}.`],
  ["Operation not permitted", (file) => `Quorvel is not allowed to write ${file}.`],
  ["Read-only file system", (file) => `${file} is on a disk that can only be read.`],
  ["No space left on device", (file) => `The disk that holds ${file} is full.`],
  ["Disk quota exceeded", (file) => `Your disk quota is used up, so ${file} cannot grow.`],
  ["No such file or directory", (file) => `The folder that holds ${file} is missing.`],
  ["Not a directory", (file) => `The folder that should hold ${file} is a file.`],
  ["Input/output error", (file) => `The disk failed while writing ${file}.`],
]);

// The error as a sentence about `file` when it is one of the system's bare texts, otherwise the
// error's own text.
export function explainFileError(error, file) {
  const text = String(error ?? "");
  const sentence = SYSTEM_ERRORS.get(text.trim());
  return sentence ? sentence(file) : text;
}

// The fixed phrases that stand for an application's name and start with a small letter; at the
// start of a sentence they take a capital. A real application's name is never changed.
const LABEL_PHRASES = ["an app we could not identify", "an app we could not check"];

export function capitaliseLabelPhrase(sentence) {
  const phrase = LABEL_PHRASES.find((p) => sentence.startsWith(p));
  return phrase ? sentence[0].toUpperCase() + sentence.slice(1) : sentence;
}

// Where the tray icon lives, in the platform's own word: the menu bar on a Mac, the system tray
// of the panel elsewhere.
export function trayPlace() {
  return /^Mac/.test(navigator.platform) ? "menu bar" : "system tray";
}

// An error text that stands alone on its line as a sentence: a capital first letter and a full
// stop when it ends without one ("the default browser could not open the URL").
export function asSentence(error) {
  const text = String(error ?? "").trim();
  if (text === "") return "";
  const capitalised = text[0].toUpperCase() + text.slice(1);
  return /[.!?…)]$/.test(capitalised) ? capitalised : capitalised + ".";
}
