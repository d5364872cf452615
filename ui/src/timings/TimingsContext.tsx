// The page's timings for components. Outside an app (a component rendered alone in a unit test)
// they are the product's.
import { createContext, useContext } from "react";
import { DEFAULT_TIMINGS, type Timings } from "./timings";

export const TimingsContext = createContext<Timings>(DEFAULT_TIMINGS);

export const useTimings = (): Timings => useContext(TimingsContext);
