// Placeholder until the server engine lands.
