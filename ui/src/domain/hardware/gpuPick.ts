// The GPU pick lives with the fit tiers; the engine side uses it from there.
export { pickGpus, primaryGpu, shortGpuName } from "../library/fit";
