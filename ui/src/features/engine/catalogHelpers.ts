// The name normaliser and sampling presets live with the catalog; the engine side uses them from there.
export { baseModelName, familyBaseName, familyPriceKey, samplingDefaultsFor } from "../../domain/library/catalog";
export type { CatalogSampling as Sampling } from "../../domain/library/catalog";
