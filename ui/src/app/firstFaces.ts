// Imported first by main.tsx, so the first screen's faces are asked for before the rest of the
// page's code runs; the first layout waits for them (see theme/faces.ts).
import { loadFaces } from "../theme/faces";

export const firstFacesLoaded: Promise<void> = loadFaces(typeof document === "undefined" ? undefined : document.fonts);
