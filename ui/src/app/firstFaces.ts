// Imported first by main.tsx, so the first screen's faces are asked for before the rest of the
// page's code runs; the first render waits for them within a deadline (see theme/faces.ts).
import { deadlineIn, FIRST_SCREEN_FACES, loadFaces } from "../theme/faces";
import { resolveTimings, windowTimings } from "../timings/timings";

const firstFacesDeadline = deadlineIn(resolveTimings(windowTimings()).firstFacesMs);

export const firstFacesLoaded: Promise<void> = loadFaces(typeof document === "undefined" ? undefined : document.fonts, FIRST_SCREEN_FACES, firstFacesDeadline);
