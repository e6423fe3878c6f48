// Answers 0 on every call and touches no state.
int telelinkPlaceholder() { return 0; }
