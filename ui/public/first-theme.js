// Runs before the stylesheet first paints: the theme the page will start in goes on the root
// element at once, so the first frame is not the stylesheet's dark default. The same choice as
// startingTheme in src/store/documentTheme.ts (a test holds the two together). With a back end,
// the theme saved in its settings comes first (the host hands it over before any page script),
// so an empty page storage does not start dark.
(function () {
  function asTheme(v) {
    return v === "dark" || v === "light" ? v : null;
  }
  function read(key) {
    try {
      return asTheme(localStorage.getItem(key));
    } catch (e) {
      return null;
    }
  }
  var mock = !window.__QB_IPC__ && !window.__QB_SERVE__;
  var saved = asTheme(window.__QB_SAVED_THEME__);
  var setting = read("qds-mode");
  var shown = read("qb-shown-theme");
  var theme = (mock ? setting || shown : saved || shown || setting) || "dark";
  if (theme === "light") document.documentElement.classList.add("light");
})();
