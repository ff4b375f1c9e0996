// What the appliance answers when it has no object at a reference, told apart
// from every other 404: a front end (a reverse proxy, a load balancer, an
// appliance starting up) answers 404 with a page of its own, and an object
// taken for gone on such an answer is forgotten or created a second time.
#pragma once

#include <string>

namespace axclient {

// Whether a 404's body is the appliance's error document for a missing
// reference: a JSON object whose member "Error" is a text that begins with
// "UlexDataError:" and names "(UlexDataNotFoundError:", as in
//   {"Error":"UlexDataError: None (UlexDataNotFoundError: Reference ... not found)",
//    "code":"Client.Ulex.Data.NotFound","text":"Reference ... not found"}
// Other members are not looked at. Anything else (HTML, an empty body, text
// that is not JSON, JSON of another shape) is not.
bool isMissingReferenceAnswer(const std::string& body);

}  // namespace axclient
