// The page's version, set by its build from the CMake project version.
declare const __APP_VERSION__: string;
export const APP_VERSION: string = __APP_VERSION__;
