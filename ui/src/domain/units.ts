// Binary byte units: sizes the engine, the scan and the hardware report come in bytes.
export const MIB = 2 ** 20;
export const GIB = 2 ** 30;
