// The guided tour's stop numbers, which more than the tour reads: stops are 0-9, FINISH is the
// card that ends the tour.
export const FINISH = 10;
