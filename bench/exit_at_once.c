/* The cheapest child there is: the yardstick for the harness's own cost. */
int main(void) { return 0; }
