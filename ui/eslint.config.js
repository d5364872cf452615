// The lint of ./test.sh: the rules that catch faults this page can have, not a style guide
// (Prettier keeps the style). A promise nobody awaits or catches, a promise where a plain value
// is expected (an event handler, a timer, a condition), a hook called conditionally, and an
// effect that misses what it reads. Type-aware, so the promise rules see through helpers.
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "test-results/**"] },
  {
    files: ["src/**/*.{ts,tsx}", "e2e/**/*.mjs"],
    languageOptions: {
      parser: tseslint.parser,
      // The browser suites are read through e2e/tsconfig.json.
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    // Disable comments may name rules of other checkers, which this lint does not run.
    linterOptions: { reportUnusedDisableDirectives: "off" },
    plugins: { "@typescript-eslint": tseslint.plugin },
    rules: {
      "@typescript-eslint/no-floating-promises": [
        "error",
        // node:test's describe and it answer promises that its runner awaits.
        { allowForKnownSafeCalls: [{ from: "package", package: "node:test", name: ["describe", "it", "test", "before", "after", "beforeEach", "afterEach"] }] },
      ],
      "@typescript-eslint/no-misused-promises": "error",
    },
  },
  {
    // The page's components; the browser suites' use* helpers are no hooks.
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
);
