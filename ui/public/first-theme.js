// Runs before the stylesheet first paints: the theme the page will start in goes on the root
// element at once, so the first frame is not the stylesheet's dark default. The same choice as
// startingTheme in src/store/documentTheme.ts (a test holds the two together).
(function () {
  function read(key) {
    try {
      var v = localStorage.getItem(key);
      return v === "dark" || v === "light" ? v : null;
    } catch (e) {
      return null;
    }
  }
  var mock = !window.__QB_IPC__ && !window.__QB_SERVE__;
  var setting = read("qds-mode");
  var shown = read("qb-shown-theme");
  var theme = (mock ? setting || shown : shown || setting) || "dark";
  if (theme === "light") document.documentElement.classList.add("light");
})();
