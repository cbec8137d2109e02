// Note editor operations and the Markdown preview renderer of the notes view.
export {};
