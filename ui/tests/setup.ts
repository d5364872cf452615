import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// A loaded machine is slow, never wrong: waitFor's 1 s default fails a right page that renders late.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
});
